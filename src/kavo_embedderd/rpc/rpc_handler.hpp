#pragma once
// POST "/rpc" and POST "/": one HTTP request in, one JSON-RPC exchange out.
#include <optional>

#include "http/types.hpp"
#include "kavo_embedderd/rpc/app_ctx.hpp"
#include "kavo_embedderd/state/state.hpp"
#include "kavo_embedderd/usage_log/usage_log.hpp"

namespace kavo_embedderd {

struct RpcExchange {
    kavo::http::Response response;                   // always 200, application/json
    std::optional<usage_log::UsageLogEntry> usage;  // absent when the request never reached dispatch
};

// Read, parse, dispatch and answer one request, and work out its usage record.
// Bodies that were not read whole or do not parse are answered with id null and
// produce no record.
RpcExchange handle_rpc_request(const EmbedderdState& state, const kavo::http::Request& req);

// handle_rpc_request plus emitting the usage record; the reply never waits for it.
kavo::http::Response rpc_handler(const AppCtx& ctx, const kavo::http::Request& req);

}  // namespace kavo_embedderd
