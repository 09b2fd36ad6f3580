#pragma once
// Shared daemon state: the dispatch state built once at the end of start-up, and
// the start-up status the start-up health document reads.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kavo_embedder_lib/config/catalogue.hpp"
#include "kavo_embedder_lib/download/progress.hpp"
#include "kavo_embedder_lib/ml/inference_settings.hpp"
#include "kavo_version.hpp"

namespace kavo_embedder_lib::ml {
class OnnxEmbedder;
class OnnxReranker;
}  // namespace kavo_embedder_lib::ml

namespace kavo_embedderd {

using kavo_embedder_lib::config::EmbedderModel;

inline constexpr std::string_view SERVICE_NAME = "kavo_embedderd";
inline constexpr std::string_view SERVICE_VERSION = KAVO_VERSION;  // from versions.env

// Immutable once built; shared by all requests without locking.
struct EmbedderdState {
    std::unordered_map<EmbedderModel, std::shared_ptr<kavo_embedder_lib::ml::OnnxEmbedder>> embedders;
    std::shared_ptr<kavo_embedder_lib::ml::OnnxReranker> reranker;  // null: not available
    // Texts of one embed call, documents of one rerank call.
    std::size_t max_inputs = kavo_embedder_lib::ml::DEFAULT_MAX_INPUTS;
};

// Where start-up stands, as the start-up health document shows it.
enum class StartupPhase : std::uint8_t {
    LoadingModels,
    DownloadingModels,
    LoadingEmbedderModels,
    LoadingReranker,
    Ready,
};

// "loading_models", "downloading_models", "loading_embedder_models",
// "loading_reranker", "ready".
std::string_view phase_name(StartupPhase phase) noexcept;

struct ModelLoadProgress {
    std::string last_loaded;  // label of the most recently loaded embedder
    std::uint32_t models_done = 0;
    std::uint32_t models_total = 0;
    // Seconds each model took to load, for those that loaded; the embedders
    // indexed by EmbedderModel.
    std::array<std::optional<float>, kavo_embedder_lib::config::ALL_MODELS.size()> embedder_seconds{};
    std::optional<float> reranker_seconds;
};

// The state of one start-up, owned by run_daemon: written by the start-up
// steps (download, loaders), read by the health document. Each part has its own
// lock or is atomic; none is held while another is taken.
class StartupStatus {
public:
    StartupPhase phase() const noexcept { return phase_.load(std::memory_order_acquire); }
    void set_phase(StartupPhase phase) noexcept { phase_.store(phase, std::memory_order_release); }

    // Set once every model that will be served is loaded, before the phase
    // becomes Ready, so that no start-up document ever shows the phase "ready".
    bool models_ready() const noexcept { return models_ready_.load(std::memory_order_acquire); }
    void set_models_ready() noexcept { models_ready_.store(true, std::memory_order_release); }

    kavo::Guarded<kavo_embedder_lib::download::DownloadProgress> download;
    kavo::Guarded<ModelLoadProgress> model_load;

private:
    std::atomic<StartupPhase> phase_{StartupPhase::LoadingModels};
    std::atomic<bool> models_ready_{false};
};

}  // namespace kavo_embedderd
