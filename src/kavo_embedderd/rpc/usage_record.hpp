#pragma once
// The numbers of one usage record, worked out around a dispatched request.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kavo_embedder_lib/jsonrpc_wire/envelope.hpp"
#include "kavo_embedderd/usage_log/usage_log.hpp"

namespace kavo::embedderd::rpc {

// Words of input text named by the parameters, as the method's row counts
// them (method_table.cpp), before dispatch: so also for requests that dispatch
// then refuses. Any name that is not one of the service's methods: 0.
std::uint64_t tokens_in(std::string_view method, const nlohmann::json& params);

// The method as usage records name it: the service's own methods by name, any
// other text as "unknown". The name is client text, and the record's method
// also names the log source the record is forwarded under, where a newline, a
// NUL or a megabyte of name has no place.
std::string_view usage_method_name(std::string_view method) noexcept;

struct DispatchFacts {
    std::string client;  // client_address()
    std::string method;  // as received
    std::uint64_t tokens_in = 0;
    std::chrono::nanoseconds elapsed{0};             // time spent in dispatch
    std::chrono::system_clock::time_point finished;  // wall clock when the record is made
};

// The record for one dispatched request: counts come from the result's item
// count, as the method's row says what its items are (embed: vectors, also as
// tokens_out; rerank: hits), status from the error, and the method from
// usage_method_name.
usage_log::UsageLogEntry build_usage_entry(DispatchFacts facts, const kavo::jsonrpc_wire::JsonRpcResponse& response);

}  // namespace kavo::embedderd::rpc
