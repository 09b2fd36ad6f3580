#pragma once
#include <memory>
#include <string>
#include <unordered_map>

#include "common/result.hpp"
#include "common/thread_annotations.hpp"
#include "kavo_embedder_lib/catalogue/catalogue.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo::ml {
class OnnxEmbedder;
}

namespace kavo::embedderd {

using EmbedderMap = std::unordered_map<kavo::catalogue::EmbedderModel, std::shared_ptr<kavo::ml::OnnxEmbedder>>;

// Loads the four embedder variants at the same time, one thread each, and
// returns those that loaded. Blocks the calling (blocking-pool) thread. Fails
// only when a loader thread cannot be started. `progress` counts the loads done.
kavo::Result<EmbedderMap> parallel_load(std::string models_dir, const kavo::ml::InferenceSettings& settings,
                                        kavo::Guarded<ModelLoadProgress>& progress);

}  // namespace kavo::embedderd
