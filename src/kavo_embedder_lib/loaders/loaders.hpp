#pragma once
// Loading the models at start-up. A loader never fails: it logs what went wrong
// and returns no object, and the daemon runs on without that model.
#include <cstddef>
#include <memory>
#include <string>

#include "kavo_embedder_lib/ml/embedder.hpp"
#include "kavo_embedder_lib/ml/reranker.hpp"

namespace kavo::loaders {

// Null when the embedder could not be loaded.
std::shared_ptr<ml::OnnxEmbedder> load_embedder(const std::string& model_path, const std::string& tokenizer_path,
                                                std::size_t max_length, const ml::InferenceSettings& settings = {});

// The reranker from its fixed place under models_dir; null when it could not be loaded.
std::shared_ptr<ml::OnnxReranker> load_reranker(const std::string& models_dir,
                                                const ml::InferenceSettings& settings = {});

}  // namespace kavo::loaders
