#pragma once
// Where embed and rerank run: a few threads of their own, fed by a bounded
// queue, so the I/O threads stay free to accept, read, answer health probes and
// enforce deadlines while the models are busy.
//
// The threads take two kinds of work. Plain jobs (a large body to parse, a
// call's texts to tokenise) run in the order they came. Then runs: each model
// has a lane where the rows of its calls wait, and the lane's next run is made
// when a thread is free for it, from the rows of whichever calls wait then. The
// unit handed out is the run, not the call: a short query waits for the run in
// progress, never for the rest of an ingest call ahead of it.
//
// A lane that shares runs across calls fills its next run
//  - with the calls that have least work left first: small calls (queries,
//    at most a quarter of the budget) run together on their own, so their run
//    stays short and pads nothing to an ingest's long rows; without small
//    calls waiting, large ones fill the run; the oldest call, once passed over,
//    goes first in the next run, so under a steady stream of queries every
//    other run carries an ingest and it keeps progressing;
//  - up to the lane's run budget in padded cells (rows x widest row), set to
//    take about the target run time from the lane's own timed runs and never
//    above the memory bound.
// Rows of one call are taken shortest first, so runs hold rows of similar
// length. A lane whose outputs change with a row's company runs each call's own
// plan (what the call alone would run), one planned run at a time, picking the
// call with least work left, or the oldest once it has been passed over.
//
// One run per lane at a time; lanes of different models run side by side.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel.hpp"
#include "common/result.hpp"
#include "common/thread_annotations.hpp"
#include "kavo_embedder_lib/ml/batch_plan.hpp"
#include "kavo_embedder_lib/ml/tokenize/tokenize.hpp"

namespace kavo::embedderd::serving {

namespace tokenize = kavo::ml::tokenize;

// The outputs of a run, one entry per row in run order: an embedding, or a
// single score; empty when the graph gave nothing for that row.
using RowOutputs = std::vector<std::vector<float>>;

// One session run of exactly these matrices.
using RunRows = std::function<kavo::Result<RowOutputs>(tokenize::TokenMatrices&)>;

struct LaneSpec {
    std::string name;  // for the log
    RunRows run;
    // Rows of different calls may run together.
    bool shared = false;
    // max_batch_tokens bounds every run's padded cells (memory); a call of an
    // unshared lane runs the plan this policy makes for it alone.
    kavo::ml::BatchPlanPolicy plan;
};

// What a shared lane's run should take; a query that arrives during a run
// waits about this long at most before its own run starts.
inline constexpr std::chrono::milliseconds DEFAULT_TARGET_RUN_TIME{20};

struct SchedulePolicy {
    std::chrono::microseconds target_run_time{DEFAULT_TARGET_RUN_TIME};
    // A shared lane's budget before it has timed a run of its own, and its floor.
    std::size_t first_run_cells = 1024;
    std::size_t min_run_cells = 64;
};

// What a call gets back: each row's outputs in the call's row order (or the
// first failure), and the tokens the model saw (every row cut at the model's cap).
struct CallResult {
    kavo::Result<RowOutputs> outputs;
    std::size_t tokens = 0;
};

// One call's work on one lane.
struct LaneCall {
    // Runs first, on a pool thread: the call's token rows.
    std::move_only_function<kavo::Result<tokenize::TokenRows>()> prepare;
    // Runs once, on a pool thread, when every row has run, a run failed, or the
    // call was dropped because `cancel` was raised ("request cancelled").
    std::move_only_function<void(CallResult)> done;
    kavo::CancelToken cancel;
};

class RunScheduler {
public:
    using Job = std::move_only_function<void()>;
    using LaneId = std::size_t;

    RunScheduler(unsigned threads, std::size_t max_waiting, SchedulePolicy policy = {});
    ~RunScheduler();  // lets queued jobs and calls finish, then joins
    RunScheduler(const RunScheduler&) = delete;
    RunScheduler& operator=(const RunScheduler&) = delete;

    // Lanes are added before the first call (they are never removed).
    LaneId add_lane(LaneSpec spec);

    // Queue a job or a call; false, and the argument untouched, when
    // max_waiting jobs and calls are already waiting for a thread.
    bool try_submit(Job& job);
    bool try_submit(LaneId lane, LaneCall& call);
    // For work that is already admitted (a job handing its call on): never refused.
    void submit_admitted(LaneId lane, LaneCall call);

    std::size_t max_waiting() const noexcept { return max_waiting_; }
    // Jobs queued, and calls not yet in a run; calls under way (in a run, or
    // between runs of their own).
    std::size_t waiting() const;
    std::size_t running() const;
    // Jobs queued, and calls not yet in their lane (queued or being tokenised).
    std::size_t queued() const;
    // Runs made so far on a lane, and the rows they held (observability).
    std::size_t run_count(LaneId lane) const;

private:
    struct Call;
    struct Lane;
    struct RunRow {
        std::shared_ptr<Call> call;
        std::size_t row;
    };
    struct Entry {
        Job job;                     // a plain job, or
        std::shared_ptr<Call> call;  // a call to tokenise
    };

    void work();
    void admit(LaneId lane, LaneCall call) KAVO_REQUIRES(mu_);
    std::size_t waiting_locked() const KAVO_REQUIRES(mu_);
    // A tokenised call joins its lane; one that failed, or has no rows, is done.
    void enter_lane(const std::shared_ptr<Call>& call, kavo::Result<tokenize::TokenRows> tokens,
                    std::vector<std::shared_ptr<Call>>& finished) KAVO_REQUIRES(mu_);
    // A lane with rows waiting and no run under way, or null.
    Lane* next_lane() KAVO_REQUIRES(mu_);
    // The rows of the lane's next run; cancelled calls leave for `finished`.
    std::vector<RunRow> form_run(Lane& lane, std::vector<std::shared_ptr<Call>>& finished) KAVO_REQUIRES(mu_);
    // After a run: the calls it completed leave the lane for `finished`.
    void settle(Lane& lane, const std::vector<RunRow>& run, kavo::Result<RowOutputs> outputs,
                std::vector<std::shared_ptr<Call>>& finished) KAVO_REQUIRES(mu_);
    // Tells each call its result; called without the lock.
    static void finish(std::vector<std::shared_ptr<Call>>& calls);
    std::size_t budget_of(const Lane& lane) const KAVO_REQUIRES(mu_);

    const std::size_t max_waiting_;
    const SchedulePolicy policy_;
    mutable kavo::Mutex mu_;
    std::condition_variable wake_;
    std::deque<Entry> queue_ KAVO_GUARDED_BY(mu_);
    std::vector<std::unique_ptr<Lane>> lanes_ KAVO_GUARDED_BY(mu_);
    std::size_t next_lane_ KAVO_GUARDED_BY(mu_) = 0;  // where the search for a lane starts (round robin)
    std::uint64_t arrivals_ KAVO_GUARDED_BY(mu_) = 0;
    std::size_t unstarted_calls_ KAVO_GUARDED_BY(mu_) = 0;  // being tokenised, or in a lane with no row run yet
    std::size_t running_ KAVO_GUARDED_BY(mu_) = 0;          // calls started and not done
    std::size_t tokenising_ KAVO_GUARDED_BY(mu_) = 0;
    bool stopping_ KAVO_GUARDED_BY(mu_) = false;
    std::vector<std::thread> threads_;
};

}  // namespace kavo::embedderd::serving
