#pragma once
// The one way the front ends (JSON-RPC and the /v1 routes) run the models: a
// call's texts go to its model's lane of the run scheduler and its answer comes
// back through a callback on a pool thread, so every caller gets the same
// scheduling and shares runs with the others where the model allows it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/cancel.hpp"
#include "common/result.hpp"
#include "kavo_embedder_lib/ml/batch_plan.hpp"
#include "kavo_embedder_lib/ml/embedding_graph.hpp"
#include "kavo_embedder_lib/ml/hit.hpp"
#include "kavo_embedder_lib/ml/rerank_doc.hpp"
#include "kavo_embedderd/serving/run_scheduler.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo::embedderd::serving {

// Calls that may wait for a thread; beyond them a call is answered busy.
inline constexpr std::size_t DEFAULT_MAX_WAITING = 128;
// Rows of different calls may share a run where the model's outputs allow
// it; off, every call runs its own plan as it would alone.
inline constexpr bool DEFAULT_SHARE_RUNS = true;

struct ServingSettings {
    unsigned threads = 1;
    std::size_t max_waiting = DEFAULT_MAX_WAITING;
    SchedulePolicy schedule;
    bool share_runs = DEFAULT_SHARE_RUNS;
    // The memory bound of every run, and the plan of calls that run alone.
    kavo::ml::BatchPlanPolicy plan;
};

struct EmbedOutput {
    std::vector<kavo::ml::Embedding> vectors;  // one per text, in text order
    std::uint64_t tokens = 0;  // the tokens the model saw: special ones included, every text cut at its cap
};

// How a model's lane runs, as the start-up log and the tests see it.
enum class Sharing : std::uint8_t {
    Off,            // sharing switched off
    Int8,           // shared: its activations are quantised per run, so its outputs follow the run anyway
    Exact,          // shared: outputs bit for bit the same in wider runs (checked at load)
    ChangesOutputs  // not shared: outputs change in wider runs
};

inline bool shares(Sharing s) { return s == Sharing::Int8 || s == Sharing::Exact; }

class InferenceService {
public:
    using EmbedDone = std::move_only_function<void(kavo::Result<EmbedOutput>)>;
    using RerankDone = std::move_only_function<void(kavo::Result<std::vector<kavo::ml::Hit>>)>;

    // A lane for every model of `state`, its sharing decided by running it
    // (a few short runs per model), then the threads start.
    InferenceService(std::shared_ptr<const EmbedderdState> state, const ServingSettings& settings);

    // Queue a call; `done` runs once, on a pool thread. False when the queue is
    // full: `done` stays with the caller. `admitted` work (handed on by a job
    // that was already queued) is never refused. The model must be loaded.
    bool embed(EmbedderModel model, std::vector<std::string> texts, kavo::CancelToken cancel, EmbedDone& done,
               bool admitted = false);
    bool rerank(std::string query, std::vector<kavo::ml::RerankDoc> docs, kavo::CancelToken cancel, RerankDone& done,
                bool admitted = false);
    // Any other work of a request (parsing a large body, say).
    bool run(RunScheduler::Job& job) { return scheduler_.try_submit(job); }

    std::size_t max_waiting() const noexcept { return scheduler_.max_waiting(); }
    std::size_t waiting() const { return scheduler_.waiting(); }
    std::size_t running() const { return scheduler_.running(); }

    std::optional<Sharing> sharing(EmbedderModel model) const;
    std::optional<Sharing> reranker_sharing() const;

private:
    struct LaneInfo {
        RunScheduler::LaneId id;
        Sharing sharing;
    };
    bool submit(const LaneInfo& lane, LaneCall& call, bool admitted);

    std::shared_ptr<const EmbedderdState> state_;
    std::unordered_map<EmbedderModel, LaneInfo> embed_lanes_;
    std::optional<LaneInfo> rerank_lane_;
    RunScheduler scheduler_;  // last: its threads finish their work before the models go
};

}  // namespace kavo::embedderd::serving
