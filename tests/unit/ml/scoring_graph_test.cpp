// The reranker's graph handling and the ordering of its hits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kavo_embedder_lib/ml/rank_hits.hpp"
#include "kavo_embedder_lib/ml/scoring_graph.hpp"
#include "test_support.hpp"

using kavo::ml::Hit;
using kavo::ml::rank_hits;
using kavo::ml::RerankDoc;
using kavo::ml::ScoringGraph;

using ml_test::NO_SPLIT;

namespace {

// Rows of 9, 7 and 12 ids, so one run of all three is padded to 12 columns and the split test has
// unequal widths to work with.
const std::vector<std::vector<std::int64_t>> PAIRS = {
    {0, 35378, 8, 2, 2, 903, 83, 10, 2},
    {0, 35378, 8, 2, 2, 70, 2},
    {0, 35378, 8, 2, 2, 1301, 5, 22, 441, 17, 9, 2},
};

// Returns null after recording a non-fatal failure, because gtest's ASSERT macros cannot be used
// in a function that returns a value. Callers therefore have to assert on the pointer before they
// use it.
std::unique_ptr<ScoringGraph> load(const std::string& name) {
    auto g = ScoringGraph::load(ml_test::unit_graph(name));
    EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
    return g ? std::move(*g) : nullptr;
}

// The number in the id is the document's position, which lets the tests write expected orders as
// ids and get from a hit back to its score.
std::vector<RerankDoc> docs(std::size_t n) {
    std::vector<RerankDoc> d;
    for (std::size_t i = 0; i < n; ++i) d.push_back({"d" + std::to_string(i), "text"});
    return d;
}

std::vector<std::string> ids(const std::vector<Hit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.id);
    return out;
}

}  // namespace

TEST(ScoringGraph, LogitsMatchTheReferenceBitForBit) {
    struct Case {
        std::string graph, output;
        bool type_ids;
    };
    const std::vector<Case> cases = {
        {"reranker.onnx", "logits", false},
        {"reranker_type_ids.onnx", "logits", true},
        {"reranker_scores_named.onnx", "scores", false},  // no "logits": the first output
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.graph);
        auto g = load(c.graph);
        ASSERT_TRUE(g);
        auto tokens = ml_test::make_tokens(PAIRS);
        auto got = g->score(tokens, NO_SPLIT);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        // The flag decides whether the reference run is fed token_type_ids, so it has to agree
        // with the inputs of the graph named in the same row.
        auto ref = ml_test::run_reference(ml_test::unit_graph(c.graph), tokens, c.type_ids, {c.output});
        ASSERT_EQ(ref.size(), 1u);
        // Comparing bit patterns is stricter than comparing floats: 0.0 and -0.0 would differ
        // here, and equal NaN patterns would match.
        EXPECT_EQ(ml_test::bits(got->values), ml_test::bits(ref[0].values));
        EXPECT_EQ(got->rows, (std::vector<std::size_t>{0, 1, 2}));
    }
}

TEST(ScoringGraph, SplitRunsScoreEveryRowAsOneRunDoes) {
    auto g = load("reranker.onnx");
    ASSERT_TRUE(g);
    auto whole = ml_test::make_tokens(PAIRS);
    auto one = g->score(whole, NO_SPLIT);
    auto split_tokens = ml_test::make_tokens(PAIRS);
    // The unsplit call above has already been counted, so only the difference belongs to the split
    // call.
    const std::size_t before = g->run_count();
    // No two rows fit into 8 cells: even the shortest pair, 7 and 9 ids, pads to 2 x 9 = 18. The
    // rows of 9 and 12 exceed the budget alone and still have to run, which gives three runs.
    auto split = g->score(split_tokens, 8);
    ASSERT_TRUE(one && split);
    EXPECT_EQ(g->run_count() - before, 3u);
    ASSERT_EQ(split->rows, one->rows);
    // The tolerance is relative for large scores and absolute for small ones: 4e-5 at a score of
    // -4, 1e-5 at 0.2. Exact bits are not asked for, since batch shape and padding differ between
    // the two calls.
    for (std::size_t i = 0; i < one->values.size(); ++i)
        EXPECT_NEAR(split->values[i], one->values[i], 1e-5 * std::max(1.0f, std::fabs(one->values[i])));
}

TEST(ScoringGraph, ScoresBecomeHitsInOrderAtMostOnePerScoreAndDocument) {
    struct Case {
        const char* why;
        const char* graph;
        std::vector<std::vector<std::int64_t>> tokens;  // three documents
        std::vector<std::string> ids;                   // ranked
        std::vector<float> scores;
    } cases[] = {
        {"ties keep document order, scores exact",
         "scorer_first_id.onnx",  // score = first id / 2
         {{5, 1}, {-2, 1}, {5, 1}},
         {"d0", "d2", "d1"},
         {2.5f, 2.5f, -1.0f}},
        {"more scores than documents: the first three are used",
         "scorer_two_per_row.onnx",  // [s0, -s0, s1, -s1, ...]
         {{2, 1}, {8, 1}, {4, 1}},
         {"d2", "d0", "d1"},
         {4.0f, 1.0f, -1.0f}},
        {"fewer scores than documents: one hit",
         "scorer_first_row_only.onnx",  // one value for three documents
         {{2, 1}, {8, 1}, {4, 1}},
         {"d0"},
         {1.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto g = load(c.graph);
        ASSERT_TRUE(g);
        auto tokens = ml_test::make_tokens(c.tokens);
        auto scores = g->score(tokens, NO_SPLIT);
        ASSERT_TRUE(scores.has_value()) << scores.error().message();
        auto d = docs(3);
        // In the second case the graph yields 1, -1, 4, -4, 2, -2 for first ids 2, 8 and 4. Only
        // the first three values are paired with d0, d1 and d2, so d2 leads with 4, then d0 with 1
        // and d1 with -1.
        auto hits = rank_hits(d, scores->values, scores->rows);
        EXPECT_EQ(ids(hits), c.ids);
        std::vector<float> got;
        for (const auto& h : hits) {
            got.push_back(h.score);
            // The documents were made without metadata, so a hit must not acquire any.
            EXPECT_FALSE(h.metadata.has_value());
        }
        EXPECT_EQ(got, c.scores);
    }
}

TEST(RankHits, DescendingStableWithNaNLast) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* why;
        std::vector<float> scores;  // document i has id "di" and scores[i]
        std::vector<std::string> order;
    };
    // The extreme values guard the comparison itself: -3.0e38 is still finite and must rank above
    // -inf, and the subnormal 1.0e-45 must rank above both zeros, which a sort that flushed it to
    // zero would miss.
    std::vector<Case> cases = {
        {"ties keep document order", {1.0f, 3.0f, 1.0f, 3.0f, -0.5f}, {"d1", "d3", "d0", "d2", "d4"}},
        {"NaN after every number, in document order", {nan, 2.0f, nan, 1.0f, 3.0f}, {"d4", "d1", "d3", "d0", "d2"}},
        {"infinities are numbers: +inf first, -inf before NaN",
         {-inf, 1.0f, inf, nan, -inf, -3.0e38f},
         {"d2", "d1", "d5", "d0", "d4", "d3"}},
        {"-0.0 and 0.0 are one score", {-0.0f, 0.0f, -0.0f, 1.0e-45f, -1.0e-45f}, {"d3", "d0", "d1", "d2", "d4"}},
        {"only NaN keeps document order", {nan, -nan, nan}, {"d0", "d1", "d2"}},
        {"a single document", {-7.25f}, {"d0"}},
    };
    // Long enough for the sort to merge runs, with NaN between all the numbers:
    // even rows count up, odd rows are NaN.
    Case mixed{"NaN interleaved through a long list", {}, {}};
    for (std::size_t i = 0; i < 40; ++i) mixed.scores.push_back(i % 2 ? nan : static_cast<float>(i));
    // The test runs before the decrement, so the unsigned index visits 39 down to 0 without
    // wrapping. The expected order is d38, d36 and so on to d0, followed by d1, d3 up to d39.
    for (std::size_t i = 40; i-- > 0;)
        if (i % 2 == 0) mixed.order.push_back("d" + std::to_string(i));
    for (std::size_t i = 1; i < 40; i += 2) mixed.order.push_back("d" + std::to_string(i));
    cases.push_back(std::move(mixed));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto d = docs(c.scores.size());
        std::vector<std::size_t> rows(c.scores.size());
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
        auto hits = rank_hits(d, c.scores, rows);
        EXPECT_EQ(ids(hits), c.order);
        // Each hit carries its own document's score, bit for bit.
        for (const auto& h : hits) {
            // Skips the letter and reads the position, so "d12" looks up c.scores[12].
            const float want = c.scores[std::stoul(h.id.substr(1))];
            // A float comparison would fail for NaN even when the right score was carried over.
            EXPECT_EQ(ml_test::bits({h.score}), ml_test::bits({want})) << h.id;
        }
    }
}
