#pragma once
// One usage record per JSON-RPC request that reached dispatch.
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "kavo_embedder_lib/proc_client/proc_client.hpp"

namespace kavo::embedderd::usage_log {

struct UsageLogEntry {
    unsigned __int128 ts_ms = 0;  // wall clock, ms since the Unix epoch
    std::string src_ipv6;         // client address text
    std::string method;           // as received
    std::uint64_t tokens_in = 0;
    std::uint64_t tokens_out = 0;
    std::uint64_t embeddings_processed = 0;
    std::uint64_t duration_ms = 0;
    std::string status;  // "ok" or "err"
};

// Compact JSON with the eight members in declaration order.
std::string to_json(const UsageLogEntry& entry);

// Issue the record as an info-level event (target kavo_embedderd::usage) and
// forward it to the process manager in the background. Never blocks or fails.
void emit(const std::shared_ptr<kavo::proc_client::ProcClient>& proc, UsageLogEntry entry);

// Words of a JSON string, split on Unicode White_Space; 0 for any other value.
std::uint64_t ws_count(const nlohmann::json& value) noexcept;

}  // namespace kavo::embedderd::usage_log
