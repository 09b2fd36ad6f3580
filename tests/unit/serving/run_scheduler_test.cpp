#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "kavo_embedder_lib/ml/batch_plan.hpp"
#include "kavo_embedderd/serving/run_scheduler.hpp"
#include "kavo_embedderd/serving/share_probe.hpp"

namespace {

using namespace kavo::embedderd::serving;
namespace tokenize = kavo::ml::tokenize;
using namespace std::chrono_literals;

// A call's rows: row i has `lengths[i]` tokens, each the id `caller * 100000 + i`,
// so a run's output tells which caller and row it came from.
tokenize::TokenRows rows_of(int caller, const std::vector<std::size_t>& lengths) {
    tokenize::TokenRows t;
    t.batch = lengths.size();
    t.offsets.push_back(0);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        for (std::size_t j = 0; j < lengths[i]; ++j) {
            t.ids.push_back(static_cast<std::uint32_t>(caller * 100000 + static_cast<int>(i)));
            t.type_ids.push_back(0);
            t.attention_mask.push_back(1);
        }
        t.offsets.push_back(t.ids.size());
        t.row_lengths.push_back(static_cast<std::uint32_t>(lengths[i]));
        t.seq_len = std::max(t.seq_len, lengths[i]);
    }
    return t;
}

int caller_of(float id) { return static_cast<int>(id) / 100000; }

// A model that records every run (the first id of each row) and answers each
// row with {its first id, its token count}. A run may be held at a gate.
struct FakeModel {
    std::mutex mu;
    std::vector<std::vector<float>> runs;                   // the ids of each run's rows
    std::function<void(std::size_t run_index)> during_run;  // called inside each run, unlocked

    RunRows run() {
        return [this](tokenize::TokenMatrices& m) -> kavo::Result<RowOutputs> {
            RowOutputs out;
            std::vector<float> ids;
            for (std::size_t r = 0; r < m.batch; ++r) {
                const float id = static_cast<float>(m.input_ids[r * m.seq_len]);
                float tokens = 0;
                for (std::size_t c = 0; c < m.seq_len; ++c)
                    tokens += static_cast<float>(m.attention_mask[r * m.seq_len + c]);
                out.push_back({id, tokens});
                ids.push_back(id);
            }
            std::size_t index = 0;
            {
                std::lock_guard lock(mu);
                index = runs.size();
                runs.push_back(std::move(ids));
            }
            if (during_run) during_run(index);
            return out;
        };
    }
    std::vector<std::vector<float>> snapshot() {
        std::lock_guard lock(mu);
        return runs;
    }
};

// One call's result, waited for.
struct Outcome {
    std::promise<CallResult> promise;
    std::shared_future<CallResult> future = promise.get_future().share();

    LaneCall call(tokenize::TokenRows rows, kavo::CancelToken cancel = {}) {
        return LaneCall{.prepare = [rows = std::move(rows)]() -> kavo::Result<tokenize::TokenRows> { return rows; },
                        .done = [this](CallResult r) { promise.set_value(std::move(r)); },
                        .cancel = std::move(cancel)};
    }
    const CallResult& get() {
        EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
        return future.get();
    }
};

// A gate a run waits at until the test opens it.
struct Gate {
    std::promise<void> opened;
    std::shared_future<void> open = opened.get_future().share();
    std::promise<void> reached_promise;
    std::shared_future<void> reached = reached_promise.get_future().share();
    std::atomic<bool> first{true};

    void wait_here() {
        if (first.exchange(false)) reached_promise.set_value();
        open.wait();
    }
};

// Until every submitted call is tokenised and in its lane, while `running`
// calls run (or are held at a gate).
void wait_until_in_lane(const RunScheduler& s, std::size_t running) {
    while (s.queued() > 0 || s.running() != running) std::this_thread::sleep_for(1ms);
}

LaneSpec lane(FakeModel& model, bool shared, std::size_t max_cells = 8192) {
    return LaneSpec{.name = "fake",
                    .run = model.run(),
                    .shared = shared,
                    .plan = {.max_batch_tokens = max_cells, .length_bucketing = true}};
}

TEST(RunScheduler, RefusesBeyondItsQueueAndRunsWhatItTook) {
    FakeModel model;
    RunScheduler scheduler(1, 2);
    const auto id = scheduler.add_lane(lane(model, true));
    Gate gate;
    RunScheduler::Job blocker = [&] { gate.wait_here(); };
    ASSERT_TRUE(scheduler.try_submit(blocker));
    gate.reached.wait();

    Outcome a, b, c;
    LaneCall ca = a.call(rows_of(1, {3})), cb = b.call(rows_of(2, {3})), cc = c.call(rows_of(3, {3}));
    EXPECT_TRUE(scheduler.try_submit(id, ca));
    EXPECT_TRUE(scheduler.try_submit(id, cb));
    EXPECT_EQ(scheduler.waiting(), 2u);
    EXPECT_FALSE(scheduler.try_submit(id, cc));
    EXPECT_TRUE(cc.done) << "a refused call stays with the caller";
    gate.opened.set_value();
    EXPECT_TRUE(a.get().outputs.has_value());
    EXPECT_TRUE(b.get().outputs.has_value());
}

// Several callers queued behind a busy lane share its next run, and each gets
// its own rows' outputs in its own order.
TEST(RunScheduler, CallersWaitingTogetherShareARunAndGetTheirOwnRowsInOrder) {
    FakeModel model;
    Gate gate;
    model.during_run = [&](std::size_t index) {
        if (index == 0) gate.wait_here();
    };
    RunScheduler scheduler(2, 64);
    const auto id = scheduler.add_lane(lane(model, true));
    Outcome first;
    LaneCall c0 = first.call(rows_of(9, {4}));
    ASSERT_TRUE(scheduler.try_submit(id, c0));
    gate.reached.wait();  // the lane is busy with caller 9

    const std::vector<std::vector<std::size_t>> lengths = {{5, 2, 7}, {3}, {6, 1}};
    std::vector<Outcome> outcomes(lengths.size());
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        LaneCall c = outcomes[i].call(rows_of(static_cast<int>(i + 1), lengths[i]));
        ASSERT_TRUE(scheduler.try_submit(id, c));
    }
    wait_until_in_lane(scheduler, 1);
    gate.opened.set_value();

    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const CallResult& r = outcomes[i].get();
        ASSERT_TRUE(r.outputs.has_value()) << r.outputs.error().message();
        ASSERT_EQ(r.outputs->size(), lengths[i].size());
        std::size_t tokens = 0;
        for (std::size_t row = 0; row < lengths[i].size(); ++row) {
            EXPECT_EQ((*r.outputs)[row][0], static_cast<float>((i + 1) * 100000 + row));
            EXPECT_EQ((*r.outputs)[row][1], static_cast<float>(lengths[i][row]));
            tokens += lengths[i][row];
        }
        EXPECT_EQ(r.tokens, tokens);
    }
    const auto runs = model.snapshot();
    ASSERT_EQ(runs.size(), 2u) << "the three callers' six rows fit one run";
    std::set<int> callers;
    for (float id_ : runs[1]) callers.insert(caller_of(id_));
    EXPECT_EQ(callers, (std::set<int>{1, 2, 3}));
}

// A caller that leaves while queued takes no part in the shared run; the
// others get their outputs.
TEST(RunScheduler, ACancelledCallerDropsOutOfTheSharedRun) {
    FakeModel model;
    Gate gate;
    model.during_run = [&](std::size_t index) {
        if (index == 0) gate.wait_here();
    };
    RunScheduler scheduler(2, 64);
    const auto id = scheduler.add_lane(lane(model, true));
    Outcome first, a, b, c;
    LaneCall c0 = first.call(rows_of(9, {4}));
    ASSERT_TRUE(scheduler.try_submit(id, c0));
    gate.reached.wait();
    const auto gone = kavo::CancelToken::make();
    LaneCall ca = a.call(rows_of(1, {3, 3})), cb = b.call(rows_of(2, {3, 3}), gone), cc = c.call(rows_of(3, {3}));
    ASSERT_TRUE(scheduler.try_submit(id, ca));
    ASSERT_TRUE(scheduler.try_submit(id, cb));
    ASSERT_TRUE(scheduler.try_submit(id, cc));
    wait_until_in_lane(scheduler, 1);
    gone.cancel();
    gate.opened.set_value();

    ASSERT_FALSE(b.get().outputs.has_value());
    EXPECT_EQ(b.get().outputs.error().message(), "request cancelled");
    ASSERT_TRUE(a.get().outputs.has_value());
    ASSERT_TRUE(c.get().outputs.has_value());
    EXPECT_EQ((*a.get().outputs)[1][0], 100001.0f);
    EXPECT_EQ((*c.get().outputs)[0][0], 300000.0f);
    for (const auto& run : model.snapshot())
        for (float id_ : run) EXPECT_NE(caller_of(id_), 2) << "the cancelled caller's rows ran";
}

// An ingest of thousands of rows runs in budget-sized runs; a query queued
// while it runs goes into the next run, so it waits for one run, not for the
// ingest. Counted in runs, not in time.
TEST(RunScheduler, AQueryWaitsForTheRunInProgressNotForTheIngest) {
    FakeModel model;
    std::promise<std::size_t> query_queued_at;
    std::optional<Outcome> query;
    RunScheduler* scheduler_ptr = nullptr;
    RunScheduler::LaneId lane_id = 0;
    Gate hold;
    model.during_run = [&](std::size_t index) {
        if (index == 8) hold.wait_here();  // the ingest stays under way until the test has looked
        if (index != 3) return;
        // During the ingest's fourth run a query arrives.
        LaneCall q = query->call(rows_of(2, {12}));
        ASSERT_TRUE(scheduler_ptr->try_submit(lane_id, q));
        wait_until_in_lane(*scheduler_ptr, 1);
        query_queued_at.set_value(index);
    };
    query.emplace();
    RunScheduler scheduler(2, 64, SchedulePolicy{.first_run_cells = 1024, .min_run_cells = 1024});
    scheduler_ptr = &scheduler;
    // The fake's runs are fast, so the learned budget is the memory bound: 5 rows of 200.
    lane_id = scheduler.add_lane(lane(model, true, 1024));
    Outcome ingest;
    LaneCall ci = ingest.call(rows_of(1, std::vector<std::size_t>(3000, 200)));
    ASSERT_TRUE(scheduler.try_submit(lane_id, ci));

    const CallResult& q = query->get();
    ASSERT_TRUE(q.outputs.has_value());
    EXPECT_EQ((*q.outputs)[0][0], 200000.0f);
    const std::size_t queued_at = query_queued_at.get_future().get();
    EXPECT_EQ(ingest.future.wait_for(0s), std::future_status::timeout) << "the query waited for the whole ingest";
    hold.opened.set_value();
    const auto runs_then = model.snapshot();
    std::size_t query_run = runs_then.size();
    for (std::size_t i = 0; i < runs_then.size(); ++i)
        if (std::ranges::any_of(runs_then[i], [](float id_) { return caller_of(id_) == 2; })) query_run = i;
    EXPECT_EQ(query_run, queued_at + 1) << "the query missed the next run";

    const CallResult& done = ingest.get();
    ASSERT_TRUE(done.outputs.has_value());
    ASSERT_EQ(done.outputs->size(), 3000u);
    for (std::size_t row = 0; row < 3000; ++row) ASSERT_EQ((*done.outputs)[row][0], static_cast<float>(100000 + row));
    for (const auto& run : model.snapshot()) EXPECT_LE(run.size() * 200, 1024u) << "a run above the budget";
}

// Under a stream of queries that never lets the lane's queue empty, the ingest
// still gets rows into every run: it finishes.
TEST(RunScheduler, AnIngestKeepsProgressingUnderASteadyStreamOfQueries) {
    FakeModel model;
    RunScheduler* scheduler_ptr = nullptr;
    RunScheduler::LaneId lane_id = 0;
    std::mutex queries_mu;
    std::vector<std::unique_ptr<Outcome>> queries;
    std::atomic<bool> stop{false};
    model.during_run = [&](std::size_t) {
        if (stop) return;
        // Eight new queries for every run: more than a run has room for.
        for (int k = 0; k < 8; ++k) {
            std::lock_guard lock(queries_mu);
            auto o = std::make_unique<Outcome>();
            LaneCall q = o->call(rows_of(5, {8}));
            if (scheduler_ptr->try_submit(lane_id, q)) queries.push_back(std::move(o));
        }
    };
    RunScheduler scheduler(1, 100000, SchedulePolicy{.first_run_cells = 64, .min_run_cells = 64});
    scheduler_ptr = &scheduler;
    lane_id = scheduler.add_lane(lane(model, true, 64));
    Outcome ingest;
    LaneCall ci = ingest.call(rows_of(1, std::vector<std::size_t>(40, 8)));
    ASSERT_TRUE(scheduler.try_submit(lane_id, ci));
    const CallResult& done = ingest.get();
    stop = true;
    ASSERT_TRUE(done.outputs.has_value());
    EXPECT_EQ(done.outputs->size(), 40u);
    // Of any two runs in a row up to the ingest's last one, one carried some of
    // it, though queries were waiting for each of them.
    const auto runs = model.snapshot();
    auto has_ingest = [](const std::vector<float>& run) {
        return std::ranges::any_of(run, [](float id_) { return caller_of(id_) == 1; });
    };
    std::size_t last = 0;
    for (std::size_t i = 0; i < runs.size(); ++i)
        if (has_ingest(runs[i])) last = i;
    for (std::size_t i = 0; i + 1 <= last; ++i)
        EXPECT_TRUE(has_ingest(runs[i]) || has_ingest(runs[i + 1]))
            << "runs " << i << " and " << i + 1 << " left the ingest out";
    EXPECT_GT(last, 5u) << "the ingest never had to share its runs";
    EXPECT_GT(queries.size(), 40u);
}

// A lane whose outputs change with their company runs each call's own plan:
// no run mixes callers, and a call's runs are the ones it makes alone.
TEST(RunScheduler, AnUnsharedLaneRunsEachCallsOwnPlan) {
    FakeModel model;
    Gate gate;
    model.during_run = [&](std::size_t index) {
        if (index == 0) gate.wait_here();
    };
    RunScheduler scheduler(2, 64);
    const auto id = scheduler.add_lane(lane(model, false, 64));
    Outcome first;
    LaneCall c0 = first.call(rows_of(9, {4}));
    ASSERT_TRUE(scheduler.try_submit(id, c0));
    gate.reached.wait();
    const std::vector<std::size_t> lengths_a = {30, 2, 2, 31, 3}, lengths_b = {5};
    Outcome a, b;
    LaneCall ca = a.call(rows_of(1, lengths_a)), cb = b.call(rows_of(2, lengths_b));
    ASSERT_TRUE(scheduler.try_submit(id, ca));
    ASSERT_TRUE(scheduler.try_submit(id, cb));
    wait_until_in_lane(scheduler, 1);
    gate.opened.set_value();
    ASSERT_TRUE(a.get().outputs.has_value());
    ASSERT_TRUE(b.get().outputs.has_value());

    const auto plan = kavo::ml::plan_sub_batches(
        rows_of(1, lengths_a), kavo::ml::BatchPlanPolicy{.max_batch_tokens = 64, .length_bucketing = true});
    std::vector<std::vector<float>> want;
    for (const auto& rows : plan) {
        std::vector<float> ids;
        for (std::size_t r : rows) ids.push_back(static_cast<float>(100000 + r));
        want.push_back(ids);
    }
    std::vector<std::vector<float>> got;
    for (const auto& run : model.snapshot()) {
        std::set<int> callers;
        for (float id_ : run) callers.insert(caller_of(id_));
        EXPECT_EQ(callers.size(), 1u) << "a run mixed callers";
        if (caller_of(run[0]) == 1) got.push_back(run);
    }
    EXPECT_EQ(got, want);
}

// The load-time check: outputs that depend only on a row's own tokens pass;
// outputs that move with the run's width do not.
TEST(ShareProbe, PassesOnlyWhenEveryRowIsBitIdenticalInWiderRuns) {
    const auto rows = rows_of(1, {3, 17, 8});
    const RunRows exact = [](tokenize::TokenMatrices& m) -> kavo::Result<RowOutputs> {
        RowOutputs out;
        for (std::size_t r = 0; r < m.batch; ++r) out.push_back({static_cast<float>(m.input_ids[r * m.seq_len]), 0.5f});
        return out;
    };
    const RunRows widened = [](tokenize::TokenMatrices& m) -> kavo::Result<RowOutputs> {
        RowOutputs out;
        for (std::size_t r = 0; r < m.batch; ++r)
            out.push_back({static_cast<float>(m.input_ids[r * m.seq_len]) + 1e-3f * static_cast<float>(m.seq_len)});
        return out;
    };
    const RunRows by_position = [](tokenize::TokenMatrices& m) -> kavo::Result<RowOutputs> {
        RowOutputs out;
        for (std::size_t r = 0; r < m.batch; ++r) out.push_back({static_cast<float>(r)});
        return out;
    };
    const RunRows failing = [](tokenize::TokenMatrices&) -> kavo::Result<RowOutputs> {
        return kavo::fail(std::string("no"));
    };
    EXPECT_TRUE(outputs_unchanged_in_wider_runs(exact, rows));
    EXPECT_FALSE(outputs_unchanged_in_wider_runs(widened, rows));
    EXPECT_FALSE(outputs_unchanged_in_wider_runs(by_position, rows));
    EXPECT_FALSE(outputs_unchanged_in_wider_runs(failing, rows));
}

}  // namespace
