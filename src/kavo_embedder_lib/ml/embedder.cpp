/*
 * Turns texts into embedding vectors by chaining a tokenizer and an ONNX graph. Creation loads the
 * tokenizer first and then the graph, and hands out an object only when both succeeded. Each embed
 * call encodes its texts to unpadded rows and passes them to the graph with the batch policy fixed
 * at creation, which governs how they are split into runs.
 */
#include "kavo_embedder_lib/ml/embedder.hpp"

#include <fmt/format.h>

#include "kavo_embedder_lib/ml/elapsed.hpp"
#include "kavo_embedder_lib/ml/inference_settings.hpp"
#include "log/log.hpp"

namespace kavo::ml {

namespace {

constexpr const char* LOG_TARGET = "kavo_embedder_lib::ml::embedder";

// Names in debug form: ["input_ids", "attention_mask"].
[[maybe_unused]] std::string debug_list(const std::vector<std::string>& names) {
    // An empty list gives "[]"; the separator goes before each name but the first.
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        out += names[i];
        out += '"';
    }
    out += ']';
    return out;
}

}  // namespace

OnnxEmbedder::OnnxEmbedder(std::shared_ptr<const tokenize::Tokenizer> tokenizer, std::unique_ptr<EmbeddingGraph> graph,
                           std::size_t max_length, std::size_t hidden_dim, BatchPlanPolicy policy)
    : tokenizer_(std::move(tokenizer)),
      graph_(std::move(graph)),
      max_length_(max_length),
      hidden_dim_(hidden_dim),
      policy_(policy) {}

kavo::Result<std::unique_ptr<OnnxEmbedder>> OnnxEmbedder::create(const std::string& model_path,
                                                                 const std::string& tokenizer_path,
                                                                 std::size_t max_length,
                                                                 const InferenceSettings& settings) {
    Stopwatch total;
    KLOG_INFO(LOG_TARGET, "[embedder] loading tokenizer from {}", tokenizer_path);
    auto tokenizer = tokenize::load_tokenizer(tokenizer_path);
    if (!tokenizer)
        return kavo::fail(std::move(tokenizer.error()).context("Failed to load tokenizer from " + tokenizer_path));
    KLOG_INFO(LOG_TARGET, "[embedder] tokenizer loaded in {:.1f}s", total.seconds());

    // Reached only with a loaded tokenizer, so a bad tokenizer path fails before the graph is
    // loaded.
    auto graph = EmbeddingGraph::load(model_path, settings.session);
    if (!graph) return kavo::fail(graph.error());

    // The whole path is searched, folders included: "/models/small/model.onnx" gives 384.
    const std::size_t hidden_dim = model_path.find("small") != std::string::npos ? 384 : 768;
    KLOG_INFO(LOG_TARGET, "[embedder] model ready — inputs={} outputs=[{}] pooling={} hidden_dim={} total={:.1f}s",
              debug_list((*graph)->input_names()), (*graph)->output_name(), (*graph)->cls_pooling(), hidden_dim,
              total.seconds());
    // The constructor is private, so std::make_unique could not call it; the new object goes
    // straight into its owner.
    return std::unique_ptr<OnnxEmbedder>(
        new OnnxEmbedder(std::move(*tokenizer), std::move(*graph), max_length, hidden_dim, settings.batch_policy()));
}

// The cancel token is handed to the graph only, so encoding runs to its end even when the token is
// already raised.
kavo::Result<std::vector<Embedding>> OnnxEmbedder::embed(std::span<const std::string> texts,
                                                         const kavo::CancelToken& cancel) const {
    if (texts.empty()) return std::vector<Embedding>{};
    // Unpadded rows: each run pads only its own rows, so one long text does not
    // widen the matrices of every short one.
    auto tokens = tokenize::encode_rows(*tokenizer_, texts, max_length_);
    // An encoding error ends the call before any run starts.
    if (!tokens) return kavo::fail(tokens.error());
    return graph_->run(*tokens, policy_, cancel);
}

}  // namespace kavo::ml
