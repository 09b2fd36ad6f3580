#include "kavo_embedderd/rpc/method_table.hpp"

#include <array>

#include "kavo_embedderd/rpc/status_methods.hpp"
#include "kavo_embedderd/usage_log/usage_log.hpp"

namespace kavo::embedderd::rpc {

namespace {

using metrics::Endpoint;

// How the rows count the words of a call's input text: only members named in
// object params count, whatever their checks make of them.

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

std::uint64_t no_words(const nlohmann::json&) { return 0; }

// `texts` elements, or `text` when those add up to 0.
std::uint64_t embed_words_in(const nlohmann::json& params) {
    const std::uint64_t from_texts = words_of_elements(member(params, "texts"));
    return from_texts != 0 ? from_texts : usage_log::ws_count(member(params, "text"));
}

// `query` plus the string elements of `documents`, or of `docs` when
// `documents` is absent.
std::uint64_t rerank_words_in(const nlohmann::json& params) {
    const bool has_documents = params.is_object() && params.contains("documents");
    const nlohmann::json& docs = member(params, has_documents ? "documents" : "docs");
    return usage_log::ws_count(member(params, "query")) + words_of_elements(docs);
}

constexpr std::array<MethodSpec, 4> METHODS = {{
    {"info", Endpoint::RpcInfo, AnsweredAtOnce{&info_result}, &no_words, ResultItems::None},
    {"health", Endpoint::RpcHealth, AnsweredAtOnce{&health_result}, &no_words, ResultItems::None},
    {"embed", Endpoint::RpcEmbed, RunsOnModel{&check_embed_call}, &embed_words_in, ResultItems::Embeddings},
    {"rerank", Endpoint::RpcRerank, RunsOnModel{&check_rerank_call}, &rerank_words_in, ResultItems::Hits},
}};

// Every method counts under the /rpc endpoint labelled with its own name.
constexpr bool endpoints_match_names() {
    for (const MethodSpec& m : METHODS) {
        const metrics::EndpointLabels l = metrics::labels(m.endpoint);
        if (l.route != "/rpc" || l.method != m.name) return false;
    }
    return true;
}
static_assert(endpoints_match_names(), "a method's endpoint is the /rpc endpoint of its name");

}  // namespace

const MethodSpec* find_method(std::string_view name) noexcept {
    for (const MethodSpec& m : METHODS) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

}  // namespace kavo::embedderd::rpc
