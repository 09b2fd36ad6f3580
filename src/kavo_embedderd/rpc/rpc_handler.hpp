#pragma once
// POST "/rpc" and POST "/": one HTTP request in, one JSON-RPC exchange out.
#include <optional>
#include <string>

#include "http/types.hpp"
#include "kavo_embedderd/metrics/request_metrics.hpp"
#include "kavo_embedderd/rpc/app_ctx.hpp"
#include "kavo_embedderd/state/state.hpp"
#include "kavo_embedderd/usage_log/usage_log.hpp"

namespace kavo::embedderd::rpc {

struct RpcExchange {
    kavo::http::Response response;                  // always 200, application/json
    std::optional<usage_log::UsageLogEntry> usage;  // absent when the request never reached dispatch
    metrics::Outcome outcome;                       // how the request counts
};

// Read, parse, dispatch and answer one request, and work out its usage record.
// Bodies that were not read whole or do not parse are answered with id null and
// produce no record. Runs every method inline.
RpcExchange handle_rpc_request(const EmbedderdState& state, const kavo::http::Request& req);

// The route's handler. Cheap methods are answered inline; `embed` and `rerank`
// (and any request whose body is large to parse) go to the inference pool and
// are answered through `later`. When the pool's queue is full the answer is a
// "server busy" error. The usage record is emitted once the answer is known;
// the reply never waits for its forwarding. Every request is counted in
// ctx.metrics under its method (a name of the service's own, else "other"),
// and the tokens of an answered `embed` under its model.
std::optional<kavo::http::Response> rpc_handler(const AppCtx& ctx, const kavo::http::Request& req,
                                                kavo::http::Responder& later);

}  // namespace kavo::embedderd::rpc
