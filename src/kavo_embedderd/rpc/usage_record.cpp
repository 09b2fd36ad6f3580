#include "kavo_embedderd/rpc/usage_record.hpp"

#include <array>

namespace kavo_embedderd {

namespace {

const nlohmann::json& member(const nlohmann::json& params, const char* name) {
    static const nlohmann::json absent;
    if (!params.is_object()) return absent;
    const auto it = params.find(name);
    return it == params.end() ? absent : *it;
}

std::uint64_t words_of_elements(const nlohmann::json& list) {
    std::uint64_t total = 0;
    if (list.is_array()) {
        for (const auto& element : list) total += usage_log::ws_count(element);
    }
    return total;
}

std::uint64_t whole_milliseconds(std::chrono::nanoseconds d) {
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1'000'000u;
}

unsigned __int128 epoch_milliseconds(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms <= 0 ? 0 : static_cast<unsigned __int128>(ms);
}

}  // namespace

std::string_view usage_method_name(std::string_view method) noexcept {
    static constexpr std::array<std::string_view, 4> KNOWN = {"info", "health", "embed", "rerank"};
    for (std::string_view name : KNOWN) {
        if (method == name) return name;
    }
    return "unknown";
}

std::uint64_t tokens_in(std::string_view method, const nlohmann::json& params) {
    if (method == "embed") {
        const std::uint64_t from_texts = words_of_elements(member(params, "texts"));
        return from_texts != 0 ? from_texts : usage_log::ws_count(member(params, "text"));
    }
    if (method == "rerank") {
        const bool has_documents = params.is_object() && params.contains("documents");
        const nlohmann::json& docs = member(params, has_documents ? "documents" : "docs");
        return usage_log::ws_count(member(params, "query")) + words_of_elements(docs);
    }
    return 0;
}

usage_log::UsageLogEntry build_usage_entry(DispatchFacts facts, const kavo_embedder_lib::rpc::JsonRpcResponse& response) {
    usage_log::UsageLogEntry entry;
    entry.ts_ms = epoch_milliseconds(facts.finished);
    entry.src_ipv6 = std::move(facts.client);
    entry.tokens_in = facts.tokens_in;
    if (response.result) {
        const std::uint64_t items = response.result->items;
        if (facts.method == "embed") {
            entry.tokens_out = items;
            entry.embeddings_processed = items;
        } else if (facts.method == "rerank") {
            entry.embeddings_processed = items;
        }
    }
    entry.duration_ms = whole_milliseconds(facts.elapsed);
    entry.status = response.error ? "err" : "ok";
    entry.method = std::string(usage_method_name(facts.method));
    return entry;
}

}  // namespace kavo_embedderd
