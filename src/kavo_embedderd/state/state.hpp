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

#include "common/counter.hpp"
#include "kavo_embedder_lib/catalogue/catalogue.hpp"
#include "kavo_embedder_lib/download/progress.hpp"
#include "kavo_embedder_lib/ml/inference_settings.hpp"
#include "kavo_version.hpp"

namespace kavo::ml {
class OnnxEmbedder;
class OnnxReranker;
}  // namespace kavo::ml

namespace kavo::embedderd {

using kavo::catalogue::EmbedderModel;

inline constexpr std::string_view SERVICE_NAME = "kavo_embedderd";
inline constexpr std::string_view SERVICE_VERSION = KAVO_VERSION;  // from versions.env

// Immutable once built; shared by all requests without locking.
struct EmbedderdState {
    std::unordered_map<EmbedderModel, std::shared_ptr<kavo::ml::OnnxEmbedder>> embedders;
    std::shared_ptr<kavo::ml::OnnxReranker> reranker;  // null: not available
    // Texts of one embed call, documents of one rerank call.
    std::size_t max_inputs = kavo::ml::DEFAULT_MAX_INPUTS;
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
    std::array<std::optional<float>, kavo::catalogue::ALL_MODELS.size()> embedder_seconds{};
    std::optional<float> reranker_seconds;
};

// The degraded modes a start can leave the daemon in, each counted (and
// logged) where it happens: the figures of kavo_embedderd_degraded_total.
struct DegradedCounts {
    kavo::Counter model_cache_fallback;  // a model loaded from its file: the model cache could not serve it
    kavo::Counter model_skipped;         // an embedder that did not load, left out
    kavo::Counter reranker_unavailable;  // the reranker did not load: rerank calls are refused
    kavo::Counter download_failed;       // a model file not downloaded, or a download pass that could not run
};

// Every count with the label value of its kind, in the order /metrics lists them.
struct DegradedKind {
    std::string_view label;
    kavo::Counter DegradedCounts::*count;
};
inline constexpr std::array<DegradedKind, 4> DEGRADED_KINDS = {{
    {"model_cache_fallback", &DegradedCounts::model_cache_fallback},
    {"model_skipped", &DegradedCounts::model_skipped},
    {"reranker_unavailable", &DegradedCounts::reranker_unavailable},
    {"download_failed", &DegradedCounts::download_failed},
}};
// Each count has one kind: as many kinds as counts, none named twice.
static_assert(sizeof(DegradedCounts) == DEGRADED_KINDS.size() * sizeof(kavo::Counter), "a count without its kind");
static_assert(
    [] {
        for (std::size_t i = 0; i < DEGRADED_KINDS.size(); ++i)
            for (std::size_t j = i + 1; j < DEGRADED_KINDS.size(); ++j)
                if (DEGRADED_KINDS[i].count == DEGRADED_KINDS[j].count) return false;
        return true;
    }(),
    "a count with two kinds");

// The state of one start-up, owned by run_daemon: written by the start-up
// steps (download, loaders), read by the health document. Each part has its own
// lock or is atomic; none is held while another is taken.
class StartupStatus {
public:
    // Written by the start-up steps, and by the model loads through the
    // counters handed to them; read by /metrics.
    DegradedCounts degraded;

    StartupPhase phase() const noexcept { return phase_.load(std::memory_order_acquire); }
    void set_phase(StartupPhase phase) noexcept { phase_.store(phase, std::memory_order_release); }

    // Set once every model that will be served is loaded, before the phase
    // becomes Ready, so that no start-up document ever shows the phase "ready".
    bool models_ready() const noexcept { return models_ready_.load(std::memory_order_acquire); }
    void set_models_ready() noexcept { models_ready_.store(true, std::memory_order_release); }

    kavo::Guarded<kavo::download::DownloadProgress> download;
    kavo::Guarded<ModelLoadProgress> model_load;

private:
    std::atomic<StartupPhase> phase_{StartupPhase::LoadingModels};
    std::atomic<bool> models_ready_{false};
};

}  // namespace kavo::embedderd
