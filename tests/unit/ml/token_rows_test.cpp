// Unpadded rows: each run's matrices are made from them when the run happens,
// with the same plan and the same cells as the padded matrices of the whole
// call, and a raised cancel token stops a call between runs.
#include <gtest/gtest.h>

#include <string>

#include "kavo_embedder_lib/ml/batch_plan.hpp"
#include "kavo_embedder_lib/ml/embedding_graph.hpp"
#include "kavo_embedder_lib/ml/scoring_graph.hpp"
#include "test_support.hpp"

using kavo::ml::BatchPlanPolicy;
using kavo::ml::EmbeddingGraph;
using kavo::ml::for_each_run;
using kavo::ml::gather_rows;
using kavo::ml::plan_sub_batches;
using kavo::ml::ScoringGraph;
using kavo::ml::tokenize::rows_to_matrices;
using kavo::ml::tokenize::TokenMatrices;

using ml_test::NO_SPLIT;

namespace {

// Lengths 4, 9, 2, 3, 7, 1 and 12: several widths, one row far longer than most.
const std::vector<std::vector<std::int64_t>> ROWS = {
    {101, 7592, 2088, 102},
    {101, 1037, 2936, 6251, 2007, 2062, 19204, 2015, 102},
    {101, 102},
    {101, 2460, 102},
    {101, 4248, 2829, 4419, 14523, 2058, 102},
    {101},
    {101, 1037, 2936, 6251, 2007, 2062, 19204, 2015, 4248, 2829, 4419, 102},
};

// Compares field by field, so that a failure names the part that differs.
void expect_same_matrices(const TokenMatrices& got, const TokenMatrices& want) {
    EXPECT_EQ(got.batch, want.batch);
    EXPECT_EQ(got.seq_len, want.seq_len);
    EXPECT_EQ(got.input_ids, want.input_ids);
    EXPECT_EQ(got.attention_mask, want.attention_mask);
    EXPECT_EQ(got.token_type_ids, want.token_type_ids);
    EXPECT_EQ(got.row_lengths, want.row_lengths);
}

// Joins the vectors end to end because bits() takes one flat list. Where one vector ends and the
// next begins is lost.
std::vector<float> flatten(const std::vector<std::vector<float>>& v) {
    std::vector<float> out;
    for (const auto& r : v) out.insert(out.end(), r.begin(), r.end());
    return out;
}

}  // namespace

TEST(TokenRows, EveryRunGetsTheCellsThePaddedMatricesGiveIt) {
    const auto padded = ml_test::make_tokens(ROWS);
    const auto rows = ml_test::make_rows(ROWS);
    expect_same_matrices(rows_to_matrices(rows), padded);
    for (bool bucketing : {false, true}) {
        // The budgets run from one that no two rows can share to one that holds the whole call,
        // which pads to 7 x 12 = 84 cells. Between them, 14 has room for two rows of width 7, and
        // 9 is less than the longest row alone.
        for (std::size_t budget : {1u, 9u, 14u, 30u, 200u}) {
            SCOPED_TRACE("budget " + std::to_string(budget) + (bucketing ? " bucketing" : ""));
            const BatchPlanPolicy policy{
                .max_batch_tokens = budget, .length_bucketing = bucketing, .run_cost_cells = 4};
            const auto plan = plan_sub_batches(rows, policy);
            // Fatal, because the groups of this one plan are used below to gather from both forms.
            ASSERT_EQ(plan, plan_sub_batches(padded, policy));
            for (const auto& group : plan) expect_same_matrices(gather_rows(rows, group), gather_rows(padded, group));
        }
    }
}

TEST(TokenRows, GraphsGiveTheSameValuesFromRowsAsFromPaddedMatrices) {
    auto embedder = EmbeddingGraph::load(ml_test::unit_graph("hidden_and_pooled.onnx"));
    auto scorer = ScoringGraph::load(ml_test::unit_graph("reranker_type_ids.onnx"));
    ASSERT_TRUE(embedder && scorer);
    const auto rows = ml_test::make_rows(ROWS);
    for (std::size_t budget : {NO_SPLIT, 1ul, 9ul, 20ul}) {
        SCOPED_TRACE(budget);
        auto padded = ml_test::make_tokens(ROWS);
        auto want = (*embedder)->run(padded, budget);
        auto got = (*embedder)->run(rows, budget);
        ASSERT_TRUE(want && got);
        // Both calls split by the same budget and so feed the session the same cells in each run.
        // That is why exact bits can be expected here, while comparing a split call with an
        // unsplit one needs a tolerance.
        EXPECT_EQ(ml_test::bits(flatten(*got)), ml_test::bits(flatten(*want)));

        auto want_scores = (*scorer)->score(padded, budget);
        auto got_scores = (*scorer)->score(rows, budget);
        ASSERT_TRUE(want_scores && got_scores);
        EXPECT_EQ(ml_test::bits(got_scores->values), ml_test::bits(want_scores->values));
        // The row numbers matter as well as the values: they tell which document a score belongs
        // to, whatever order the runs took.
        EXPECT_EQ(got_scores->rows, want_scores->rows);
    }
}

TEST(Cancellation, ARaisedTokenStopsTheRunLoopAfterTheCurrentRun) {
    const auto rows = ml_test::make_rows(ROWS);
    // With a budget of one cell no two rows can share a run, so the plan has one run per row. The
    // expected counts in the cases below rely on that.
    const auto plan = plan_sub_batches(rows, BatchPlanPolicy{.max_batch_tokens = 1});
    ASSERT_EQ(plan.size(), ROWS.size());
    struct Case {
        std::string name;
        bool raised_before;
        std::size_t raise_during;  // 1-based run that raises the token; 0: none
        std::size_t runs;
    };
    const std::vector<Case> cases = {
        {"never raised", false, 0, ROWS.size()},
        {"raised before the call", true, 0, 0},
        {"raised during the first run", false, 1, 1},
        {"raised during the third run", false, 3, 3},
        {"raised during the last run", false, ROWS.size(), ROWS.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto token = kavo::CancelToken::make();
        if (c.raised_before) token.cancel();
        std::size_t runs = 0;
        // The callback reports success even when it raises the token, so a stop can only come from
        // the loop's own check of the token.
        auto done = for_each_run(rows, plan, token, [&](TokenMatrices&, std::span<const std::size_t>) -> kavo::Status {
            // The counter is raised before the comparison and is at least 1 by then, so a
            // raise_during of 0 never matches.
            if (++runs == c.raise_during) token.cancel();
            return {};
        });
        EXPECT_EQ(runs, c.runs);
        // A token raised during the last run comes too late to stop anything.
        const bool stopped = c.raised_before || (c.raise_during != 0 && c.raise_during < ROWS.size());
        // Fatal, because the error read below exists only if the call failed.
        ASSERT_EQ(done.has_value(), !stopped);
        if (stopped) {
            EXPECT_EQ(done.error().message(), "request cancelled");
        }
    }
}

TEST(Cancellation, GraphsStopBetweenRunsOfARealCall) {
    auto embedder = EmbeddingGraph::load(ml_test::unit_graph("hidden_and_pooled.onnx"));
    auto scorer = ScoringGraph::load(ml_test::unit_graph("reranker.onnx"));
    ASSERT_TRUE(embedder && scorer);
    const auto rows = ml_test::make_rows(ROWS);
    const auto plan = plan_sub_batches(rows, BatchPlanPolicy{.max_batch_tokens = 1});

    // Raised before the call: no run starts.
    const auto raised = kavo::CancelToken::make();
    raised.cancel();
    // Baselines for the counters: a cancelled call has to leave both where they were. Checking the
    // error message alone would not show that no session run took place.
    const std::size_t embed_runs = (*embedder)->run_count(), score_runs = (*scorer)->run_count();
    // Without the token, a budget of 1 would make seven runs of this call, one per row.
    auto vectors = (*embedder)->run(rows, 1, raised);
    auto scores = (*scorer)->score(rows, 1, raised);
    ASSERT_FALSE(vectors.has_value());
    ASSERT_FALSE(scores.has_value());
    EXPECT_EQ(vectors.error().message(), "request cancelled");
    EXPECT_EQ(scores.error().message(), "request cancelled");
    EXPECT_EQ((*embedder)->run_count(), embed_runs);
    EXPECT_EQ((*scorer)->run_count(), score_runs);

    // Raised while the second of seven real session runs is under way: that run
    // completes, no third one starts.
    const auto token = kavo::CancelToken::make();
    const std::size_t before = (*embedder)->run_count();
    std::size_t runs = 0;
    auto done = for_each_run(rows, plan, token, [&](TokenMatrices& part, std::span<const std::size_t>) -> kavo::Status {
        if (++runs == 2) token.cancel();
        // The inner call gets no token, so the second run finishes although the token was raised
        // just before it. NO_SPLIT keeps it to one session run per part, so that the two counters
        // can be compared.
        auto got = (*embedder)->run(part, NO_SPLIT);
        // A failure of the graph ends the loop with its own message, which the check for "request
        // cancelled" below would tell apart from a cancellation.
        if (!got) return kavo::fail(got.error());
        EXPECT_EQ(got->size(), part.batch);
        return {};
    });
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "request cancelled");
    EXPECT_EQ(runs, 2u);
    // The session's own count must match the callback's: two parts were handed out and two runs
    // were made.
    EXPECT_EQ((*embedder)->run_count() - before, 2u);
}
