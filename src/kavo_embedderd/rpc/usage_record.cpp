/*
 * Turns the facts gathered during a call and its response into one usage log entry. The method
 * table decides both the logged name and what the result's item count means.
 */
#include "kavo_embedderd/rpc/usage_record.hpp"

#include "kavo_embedderd/rpc/method_table.hpp"

namespace kavo::embedderd::rpc {

namespace {

// Drops the fraction, so 1,999,999 ns gives 1 and anything under a millisecond gives 0. The sign
// is checked first because a negative count would become huge once cast to unsigned.
std::uint64_t whole_milliseconds(std::chrono::nanoseconds d) {
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1'000'000u;
}

unsigned __int128 epoch_milliseconds(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms <= 0 ? 0 : static_cast<unsigned __int128>(ms);
}

}  // namespace

// Unlisted names all become "unknown", which keeps text chosen by the caller out of the result.
std::string_view usage_method_name(std::string_view method) noexcept {
    const MethodSpec* spec = find_method(method);
    return spec ? spec->name : "unknown";
}

std::uint64_t tokens_in(std::string_view method, const nlohmann::json& params) {
    const MethodSpec* spec = find_method(method);
    return spec ? spec->words_in(params) : 0;
}

usage_log::UsageLogEntry build_usage_entry(DispatchFacts facts, const kavo::jsonrpc_wire::JsonRpcResponse& response) {
    usage_log::UsageLogEntry entry;
    entry.ts_ms = epoch_milliseconds(facts.finished);
    entry.src_ipv6 = std::move(facts.client);
    entry.tokens_in = facts.tokens_in;
    const MethodSpec* spec = find_method(facts.method);
    // A failed call leaves the output counts at their defaults, though its input words are still
    // recorded. Three embeddings set both counts to 3; three hits set only embeddings_processed.
    if (response.result && spec) {
        const std::uint64_t items = response.result->items;
        switch (spec->items) {
            case ResultItems::Embeddings:
                entry.tokens_out = items;
                entry.embeddings_processed = items;
                break;
            case ResultItems::Hits: entry.embeddings_processed = items; break;
            case ResultItems::None: break;
        }
    }
    entry.duration_ms = whole_milliseconds(facts.elapsed);
    entry.status = response.error ? "err" : "ok";
    entry.method = std::string(spec ? spec->name : "unknown");
    return entry;
}

}  // namespace kavo::embedderd::rpc
