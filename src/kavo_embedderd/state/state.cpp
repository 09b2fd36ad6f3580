/*
 * Maps each start-up phase to the fixed text that stands for it in the start-up health document.
 */
#include "kavo_embedderd/state/state.hpp"

namespace kavo::embedderd {

std::string_view phase_name(StartupPhase phase) noexcept {
    switch (phase) {
        case StartupPhase::LoadingModels: return "loading_models";
        case StartupPhase::DownloadingModels: return "downloading_models";
        case StartupPhase::LoadingEmbedderModels: return "loading_embedder_models";
        case StartupPhase::LoadingReranker: return "loading_reranker";
        case StartupPhase::Ready: return "ready";
    }
    // Reached only by a value outside the enumerators; it reads as the first phase.
    return "loading_models";
}

}  // namespace kavo::embedderd
