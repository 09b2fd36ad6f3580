// Length bucketing: when one call's rows run as several runs of similar length.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kavo_embedder_lib/ml/batch_plan.hpp"
#include "test_support.hpp"

using kavo::ml::BatchPlanPolicy;
using kavo::ml::gather_rows;
using kavo::ml::plan_sub_batches;
using kavo::ml::planned_cells;
using Plan = std::vector<std::vector<std::size_t>>;

namespace {

// Each token has the same value because only the row lengths matter here.
kavo::ml::tokenize::TokenMatrices rows_of_lengths(const std::vector<std::size_t>& lengths) {
    std::vector<std::vector<std::int64_t>> rows;
    for (std::size_t n : lengths) rows.push_back(std::vector<std::int64_t>(n, 7));
    return ml_test::make_tokens(rows);
}

// The vector constructor takes the count first, so the arguments swap places: repeat(8, 31) is 31
// rows of length 8.
std::vector<std::size_t> repeat(std::size_t length, std::size_t times) {
    return std::vector<std::size_t>(times, length);
}

std::vector<std::size_t> concat(std::initializer_list<std::vector<std::size_t>> parts) {
    std::vector<std::size_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<std::size_t> indices(std::size_t first, std::size_t count) {
    std::vector<std::size_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = first + i;
    return out;
}

}  // namespace

TEST(LengthBucketing, SplitsOnlyWhereThePaddingSavedOutweighsAnExtraRun) {
    struct Case {
        std::string name;
        std::vector<std::size_t> lengths;
        bool bucketing;
        Plan want;
    };
    // 16 short and 16 long rows, interleaved.
    std::vector<std::size_t> interleaved;
    // Even indices get length 8 and odd ones 200, which is why the wanted split can be built from
    // i % 2, with the short rows first.
    for (int i = 0; i < 16; ++i) interleaved.insert(interleaved.end(), {8, 200});
    Plan by_parity(2);
    for (std::size_t i = 0; i < 32; ++i) by_parity[i % 2].push_back(i);

    // Plans are compared exactly, so the order of runs counts too: shorter runs come first, and
    // rows keep input order inside a run. With lengths {100, 4}, one run takes 2 * 100 = 200 cells
    // and two take 104; saving 96 does not pay for another run. The interleaved rows go from 32 *
    // 200 = 6400 cells to 16 * 8 + 16 * 200 = 3328, which does.
    const std::vector<Case> cases = {
        {"off keeps one run in input order", interleaved, false, {indices(0, 32)}},
        {"similar lengths stay one run", {14, 10, 12, 11, 13, 10, 14, 12}, true, {indices(0, 8)}},
        {"short and long rows run apart", interleaved, true, by_parity},
        {"one long row among short ones runs alone",
         concat({repeat(200, 1), repeat(8, 31)}),
         true,
         {indices(1, 31), {0}}},
        {"a saving below the cost of a run keeps one run", {100, 4}, true, {{0, 1}}},
        {"three clusters make three runs",
         concat({repeat(250, 8), repeat(10, 8), repeat(60, 8)}),
         true,
         {indices(8, 8), indices(16, 8), indices(0, 8)}},
    };
    for (const auto& c : cases) {
        auto t = rows_of_lengths(c.lengths);
        // The budget of 1048576 cells is far above the largest case (6400), so a split here can
        // only come from bucketing.
        auto plan = plan_sub_batches(t, BatchPlanPolicy{.max_batch_tokens = 1u << 20, .length_bucketing = c.bucketing});
        EXPECT_EQ(plan, c.want) << c.name;
    }
}

TEST(LengthBucketing, RunsCoverEveryRowOnceWithinTheBudget) {
    std::vector<std::size_t> lengths;
    // Every third row has 120 to 183 tokens and the others 6 to 25, so long and short rows are
    // mixed throughout.
    for (std::size_t i = 0; i < 64; ++i) lengths.push_back(i % 3 == 0 ? 120 + i : 6 + (i * 7) % 20);
    auto t = rows_of_lengths(lengths);
    // The smallest budget, 64, is below the length of every long row, so rows that cannot fit it
    // even alone are planned as well.
    for (std::size_t budget : {64u, 500u, 2000u, 1u << 20}) {
        ml_test::expect_plan_within_budget(
            t, plan_sub_batches(t, BatchPlanPolicy{.max_batch_tokens = budget, .length_bucketing = true}), budget);
    }
    // Without a budget split, the mixed call above carries mostly padding;
    // bucketing removes most of it.
    const auto whole = plan_sub_batches(t, BatchPlanPolicy{.max_batch_tokens = 1u << 20});
    const auto plan = plan_sub_batches(t, BatchPlanPolicy{.max_batch_tokens = 1u << 20, .length_bucketing = true});
    // One run padded to the longest row takes 64 * 183 = 11712 cells. Parting the 22 long rows
    // from the 42 short ones takes 22 * 183 + 42 * 25 = 5076, already less than half.
    EXPECT_LT(planned_cells(t, plan) * 2, planned_cells(t, whole));
}

TEST(LengthBucketing, RowsWithoutTokensKeepOneColumnWhenRunApart) {
    // A run made only of the 400 empty rows has a longest length of 0, and a width taken straight
    // from that would give a tensor without columns.
    auto t = rows_of_lengths(concat({repeat(0, 400), repeat(3, 400)}));
    const auto plan = plan_sub_batches(t, BatchPlanPolicy{.max_batch_tokens = 1u << 20, .length_bucketing = true});
    for (const auto& group : plan) EXPECT_GE(gather_rows(t, group).seq_len, 1u);
}
