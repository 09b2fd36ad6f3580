/*
 * Maps embedder variants to their public ids and back, and writes the model list as JSON text. One
 * table serves both directions: the reverse lookup tries the variants through the forward one, so
 * the two cannot disagree. The list takes its ids from the same place and its members from what
 * the state holds loaded.
 */
#include "kavo_embedderd/openai/model_ids.hpp"

#include <array>

#include "common/json_write.hpp"

namespace kavo::embedderd::openai {

namespace {

using kavo::catalogue::ALL_MODELS;

// Indexed by the variant's discriminant, as ALL_MODELS is.
constexpr std::array<std::string_view, 4> IDS = {"bge-small-en-v1.5-int8", "bge-small-en-v1.5", "bge-base-en-v1.5-int8",
                                                 "bge-base-en-v1.5"};

void append_model(std::string& out, std::string_view id, std::int64_t created) {
    // The text ends in '[' before the first model and in '}' after one, so its last character
    // decides the comma.
    if (out.back() == '}') out.push_back(',');
    out += R"({"id":)";
    kavo::json::append_string(out, id);
    out += R"(,"object":"model","created":)";
    out += std::to_string(created);
    out += R"(,"owned_by":)";
    kavo::json::append_string(out, SERVICE_NAME);
    out.push_back('}');
}

}  // namespace

std::string_view model_id(EmbedderModel m) noexcept { return IDS[static_cast<std::size_t>(m)]; }

std::optional<EmbedderModel> embedder_for_id(std::string_view id) noexcept {
    for (EmbedderModel m : ALL_MODELS) {
        if (model_id(m) == id) return m;
    }
    return std::nullopt;
}

std::string models_list(const EmbedderdState& state, std::int64_t created) {
    std::string out = R"({"object":"list","data":[)";
    for (EmbedderModel m : ALL_MODELS) {
        const auto it = state.embedders.find(m);
        // A variant whose entry is null is left out just like one with no entry.
        if (it != state.embedders.end() && it->second) append_model(out, model_id(m), created);
    }
    if (state.reranker) append_model(out, RERANKER_ID, created);
    out += "]}";
    return out;
}

}  // namespace kavo::embedderd::openai
