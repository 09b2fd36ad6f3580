#pragma once
// The GET /metrics document: every family the daemon exposes, read at scrape
// time from the request counters, the inference pool, the start-up status and
// the process.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavo_embedderd/metrics/request_metrics.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo::embedderd::metrics {

struct PoolLoad {
    std::size_t queued = 0;   // calls and jobs waiting for their first run or a thread
    std::size_t running = 0;  // calls under way, jobs on a thread
    // For each loaded model (its label value): whether its runs carry rows of
    // several calls.
    std::vector<std::pair<std::string_view, bool>> shared_runs;
};

// The model label values: the embedders' ids, indexed by EmbedderModel, and
// the reranker's.
struct ModelIds {
    std::array<std::string_view, kavo::catalogue::ALL_MODELS.size()> embedders;
    std::string_view reranker;
};

struct ScrapeSources {
    const StartupStatus* startup = nullptr;    // phase and model load seconds
    const RequestMetrics* requests = nullptr;  // none on the start-up router
    std::optional<PoolLoad> pool;              // none before the pool exists
    std::uint64_t resident_bytes = 0;
    ModelIds model_ids;
};

// The families, in this order, each left out when its source is absent:
//   kavo_embedderd_build_info{version,onnxruntime} 1
//   kavo_embedderd_startup_phase{phase} (1 on the current phase, 0 on the others)
//   kavo_embedderd_model_load_seconds{model} (models that have loaded)
//   kavo_embedderd_degraded_total{kind} (DEGRADED_KINDS)
//   process_resident_memory_bytes
//   kavo_embedderd_inference_jobs_queued, kavo_embedderd_inference_jobs_running,
//   kavo_embedderd_model_shared_runs{model}
//   kavo_embedderd_requests_total{route,method,outcome}
//   kavo_embedderd_request_duration_seconds{route,method} (histogram)
//   kavo_embedderd_tokens_total{model}
std::string metrics_text(const ScrapeSources& sources);

}  // namespace kavo::embedderd::metrics
