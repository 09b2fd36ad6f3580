// The `embed` method: texts in, one encoded vector per text out.
#include "common/json_write.hpp"
#include "kavo_embedder_lib/ml/embedder.hpp"
#include "kavo_embedderd/methods/embed_params.hpp"
#include "kavo_embedderd/methods/methods.hpp"
#include "kavo_embedderd/methods/params.hpp"
#include "kavo_embedderd/methods/vector_wire.hpp"

namespace kavo::embedderd::methods {

namespace wire = kavo::jsonrpc_wire;
namespace catalogue = kavo::catalogue;

namespace {

std::string_view precision_label(EmbedderModel m) { return catalogue::is_int8(m) ? "int8" : "fp16"; }

// Members in ascending name order: dimensions, embeddings, model, precision, quality.
std::string embed_result_json(const EmbedParams& p, const std::vector<kavo::ml::Embedding>& vectors) {
    std::string out;
    std::size_t floats = 0;
    for (const auto& v : vectors) floats += v.size();
    // An estimate that avoids regrowth, not a limit: 128 bytes for the fixed members and 24 for
    // each number with its comma. Two vectors of 384 floats reserve 128 + 768 * 24 = 18560 bytes.
    out.reserve(128 + floats * 24);
    out += R"({"dimensions":)";
    out += std::to_string(catalogue::dimensions(p.model));
    out += R"(,"embeddings":[)";
    // The model alone picks the format, so the vectors of one answer share it and agree with the
    // precision member written below.
    const bool int8 = catalogue::is_int8(p.model);
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        if (i) out.push_back(',');
        if (int8)
            append_int8_embedding(out, vectors[i]);
        else
            append_full_precision_embedding(out, vectors[i]);
    }
    out += R"(],"model":)";
    kavo::json::append_string(out, catalogue::description(p.model));
    out += R"(,"precision":)";
    kavo::json::append_string(out, precision_label(p.model));
    out += R"(,"quality":)";
    out += std::to_string(p.quality);
    out.push_back('}');
    return out;
}

}  // namespace

// Malformed params are reported before too many texts, and both before a missing model, so a call
// with several faults gets the first of these errors.
kavo::Result<EmbedParams, wire::RpcError> check_embed(const EmbedderdState& state, const nlohmann::json& params) {
    auto p = read_embed_params(params);
    if (!p) return std::unexpected(std::move(p.error()));
    if (auto count = check_input_count("texts", p->texts.size(), state.max_inputs); !count)
        return std::unexpected(std::move(count.error()));
    // A null entry counts as missing too, because run_embed dereferences the pointer without a
    // test.
    auto it = state.embedders.find(p->model);
    if (it == state.embedders.end() || !it->second)
        return std::unexpected(wire::RpcError{
            wire::MODEL_NOT_AVAILABLE, "Embedder not available for " + std::string(catalogue::variant_name(p->model))});
    return std::move(*p);
}

// Params must have passed check_embed on the same state: at() throws for a model that is not in
// the map, and a null entry is not caught here.
wire::MethodOutcome run_embed(const EmbedderdState& state, const EmbedParams& params, const kavo::CancelToken& cancel) {
    return embed_outcome(params, state.embedders.at(params.model)->embed(params.texts, cancel));
}

wire::MethodOutcome embed(const EmbedderdState& state, const nlohmann::json& params, const kavo::CancelToken& cancel) {
    auto p = check_embed(state, params);
    if (!p) return std::unexpected(std::move(p.error()));
    return run_embed(state, *p, cancel);
}

// The vector count travels beside the JSON text, and a failed run keeps its own message under
// INFERENCE_FAILED.
wire::MethodOutcome embed_outcome(const EmbedParams& params,
                                  const kavo::Result<std::vector<kavo::ml::Embedding>>& vectors) {
    if (!vectors) return std::unexpected(wire::RpcError{wire::INFERENCE_FAILED, vectors.error().message()});
    return wire::RpcResult{embed_result_json(params, *vectors), vectors->size()};
}

}  // namespace kavo::embedderd::methods
