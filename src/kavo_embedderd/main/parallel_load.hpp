#pragma once
#include <memory>
#include <string>
#include <unordered_map>

#include "common/result.hpp"
#include "common/thread_annotations.hpp"
#include "kavo_embedder_lib/config/catalogue.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo_embedder_lib::ml {
class OnnxEmbedder;
}

namespace kavo_embedderd {

using EmbedderMap =
    std::unordered_map<kavo_embedder_lib::config::EmbedderModel, std::shared_ptr<kavo_embedder_lib::ml::OnnxEmbedder>>;

// Loads the four embedder variants at the same time, one thread each, and
// returns those that loaded. Blocks the calling (blocking-pool) thread. Fails
// only when a loader thread cannot be started. `progress` counts the loads done.
kavo::Result<EmbedderMap> parallel_load(std::string models_dir,
                                        const kavo_embedder_lib::ml::InferenceSettings& settings,
                                        kavo::Guarded<ModelLoadProgress>& progress);

}  // namespace kavo_embedderd
