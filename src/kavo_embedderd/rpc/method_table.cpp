#include "kavo_embedderd/rpc/method_table.hpp"

#include <array>

#include "kavo_embedderd/rpc/status_methods.hpp"
#include "kavo_embedderd/rpc/usage_record.hpp"

namespace kavo_embedderd {

namespace {

using metrics::Endpoint;

std::uint64_t no_words(const nlohmann::json&) { return 0; }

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

}  // namespace kavo_embedderd
