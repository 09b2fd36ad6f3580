/*
 * Creates the embedding and reranking models and hands each to the caller under shared ownership.
 * Both loaders take the same path: build the model through its create function, log a warning with
 * the error text and return null on failure, or log the success and return the model.
 */
#include "kavo_embedder_lib/loaders/loaders.hpp"

#include "kavo_embedder_lib/catalogue/catalogue.hpp"
#include "log/log.hpp"

namespace kavo::loaders {

namespace {
constexpr const char* LOG_TARGET = "kavo_embedder_lib::state";
}

std::shared_ptr<ml::OnnxEmbedder> load_embedder(const std::string& model_path, const std::string& tokenizer_path,
                                                std::size_t max_length, const ml::InferenceSettings& settings) {
    auto embedder = ml::OnnxEmbedder::create(model_path, tokenizer_path, max_length, settings);
    if (!embedder) {
        KLOG_WARN(LOG_TARGET, "Failed to load embedder from {}: {}", model_path, embedder.error().message());
        return nullptr;
    }
    KLOG_INFO(LOG_TARGET, "Loaded embedder from {}", model_path);
    // Moves the created object out of the result, which is spent afterwards, so the log line must
    // not need it.
    return std::shared_ptr<ml::OnnxEmbedder>(std::move(*embedder));
}

std::shared_ptr<ml::OnnxReranker> load_reranker(const std::string& models_dir, const ml::InferenceSettings& settings) {
    // Kept in a local because both log lines below name it; the tokenizer path is used once.
    const std::string model_path = catalogue::reranker_model_path(models_dir);
    auto reranker = ml::OnnxReranker::create(model_path, catalogue::reranker_tokenizer_path(models_dir), settings);
    if (!reranker) {
        KLOG_WARN(LOG_TARGET, "Failed to load reranker from {}: {}", model_path, reranker.error().message());
        return nullptr;
    }
    KLOG_INFO(LOG_TARGET, "Loaded reranker from {}", model_path);
    return std::shared_ptr<ml::OnnxReranker>(std::move(*reranker));
}

}  // namespace kavo::loaders
