// Splitting large batches into runs within the token budget.
#include <gtest/gtest.h>

#include <algorithm>

#include "kavo_embedder_lib/ml/batch_plan.hpp"
#include "test_support.hpp"

using kavo::ml::gather_rows;
using kavo::ml::plan_sub_batches;

TEST(BatchPlan, WithinBudgetIsOneRunInInputOrder) {
    auto t = ml_test::make_tokens({{1, 2, 3}, {1}, {1, 2}});
    // Three rows padded to three tokens are exactly 9 cells, so a batch equal to the budget still
    // counts as within it.
    auto plan = plan_sub_batches(t, 9);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0], (std::vector<std::size_t>{0, 1, 2}));
    // No rows means no runs at all, not one run with an empty group.
    EXPECT_TRUE(plan_sub_batches(ml_test::make_tokens({}), 1).empty());
}

TEST(BatchPlan, AboveBudgetEveryRowRunsOnceWithinTheBudget) {
    std::vector<std::vector<std::int64_t>> rows;
    // The lengths step through every value from 1 to 23 out of order, so budgets 1 and 16 also
    // meet rows longer than themselves.
    for (std::size_t i = 0; i < 40; ++i) rows.push_back(std::vector<std::int64_t>((i * 7) % 23 + 1, 5));
    auto t = ml_test::make_tokens(rows);
    for (std::size_t budget : {1u, 16u, 50u, 200u}) {
        ml_test::expect_plan_within_budget(t, plan_sub_batches(t, budget), budget);
    }
}

TEST(BatchPlan, GatheredRowsKeepTheirCellsAndNarrow) {
    auto t = ml_test::make_tokens({{7, 8, 9, 10, 11}, {3}, {4, 5}});
    // The rows are asked for out of input order, and without the five-token row the width drops
    // from 5 to 2.
    auto part = gather_rows(t, std::vector<std::size_t>{2, 1});
    EXPECT_EQ(part.batch, 2u);
    EXPECT_EQ(part.seq_len, 2u);
    EXPECT_EQ(part.input_ids, (std::vector<std::int64_t>{4, 5, 3, 0}));
    EXPECT_EQ(part.attention_mask, (std::vector<std::int64_t>{1, 1, 1, 0}));
    EXPECT_EQ(part.token_type_ids, (std::vector<std::int64_t>{0, 1, 1, 0}));
    EXPECT_EQ(part.row_lengths, (std::vector<std::uint32_t>{2, 1}));
}
