// The embedder's graph handling: output choice, inputs, pooling, and agreement
// with an independent run of the same graph.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "kavo_embedder_lib/ml/embedding_graph.hpp"
#include "kavo_embedder_lib/ml/output_choice.hpp"
#include "test_support.hpp"

using kavo::ml::choose_embedding_output;
using kavo::ml::EmbeddingGraph;
using kavo::ml::tokenize::TokenMatrices;

using ml_test::NO_SPLIT;
using ml_test::TEXTS;

namespace {

std::unique_ptr<EmbeddingGraph> load(const std::string& name) {
    // Callers must check the pointer. An ASSERT cannot be used in a function that returns a value,
    // so a failed load is recorded by the EXPECT and comes back as null.
    auto g = EmbeddingGraph::load(ml_test::unit_graph(name));
    EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
    return g ? std::move(*g) : nullptr;
}

// The first-token rows of a [batch, seq, width] tensor, or the rows of [batch, width].
std::vector<float> expected_rows(const ml_test::ReferenceTensor& t) {
    if (t.dims.size() == 2) return t.values;
    std::vector<float> out;
    // Row b starts at b * seq * width, and its first token is the first width values from there.
    // With seq 5 and width 24, row 1 is values 120 to 143.
    const auto seq = static_cast<std::size_t>(t.dims[1]), width = static_cast<std::size_t>(t.dims[2]);
    for (std::int64_t b = 0; b < t.dims[0]; ++b)
        out.insert(out.end(), t.values.begin() + static_cast<long>(b * seq * width),
                   t.values.begin() + static_cast<long>(b * seq * width + width));
    return out;
}

std::vector<float> flatten(const std::vector<std::vector<float>>& v) {
    std::vector<float> out;
    for (const auto& r : v) out.insert(out.end(), r.begin(), r.end());
    return out;
}

}  // namespace

TEST(OutputChoice, PrefersEmbeddingsThenLastHiddenStateThenFirst) {
    struct Case {
        std::vector<std::string> outputs;
        std::string name;
        bool cls;
    };
    // A known name wins over its position: last_hidden_state is chosen even when it comes second.
    // With no known name the first output is taken, and an empty list gives an empty name. Only
    // embeddings turns first-token pooling off, since its rows are used as they are.
    const std::vector<Case> cases = {
        {{"last_hidden_state", "pooler_output"}, "last_hidden_state", true},
        {{"last_hidden_state", "embeddings"}, "embeddings", false},
        {{"pooler_output", "last_hidden_state"}, "last_hidden_state", true},
        {{"logits"}, "logits", true},
        {{"a", "b"}, "a", true},
        {{}, "", true},
    };
    for (const auto& c : cases) {
        auto choice = choose_embedding_output(c.outputs);
        EXPECT_EQ(choice.name, c.name);
        EXPECT_EQ(choice.cls_pooling, c.cls) << c.name;
    }
}

TEST(EmbeddingGraph, InspectsInputsAndOutputsAtLoad) {
    struct Case {
        std::string graph, output;
        bool cls, type_ids;
    };
    // The choice made at load has to agree with the rules tested above, here on real graph files:
    // logits is taken as the only output on offer, and type ids are reported only where the graph
    // has that input.
    const std::vector<Case> cases = {
        {"hidden_and_pooled.onnx", "last_hidden_state", true, true},
        {"embeddings_second.onnx", "embeddings", false, true},
        {"no_type_ids.onnx", "last_hidden_state", true, false},
        {"logits_only.onnx", "logits", true, true},
    };
    for (const auto& c : cases) {
        auto g = load(c.graph);
        ASSERT_TRUE(g);
        EXPECT_EQ(g->output_name(), c.output) << c.graph;
        EXPECT_EQ(g->cls_pooling(), c.cls) << c.graph;
        EXPECT_EQ(g->has_token_type_ids(), c.type_ids) << c.graph;
    }
}

TEST(EmbeddingGraph, OneRunMatchesTheReferenceBitForBit) {
    struct Case {
        std::string graph, output;
        bool type_ids;
    };
    const std::vector<Case> cases = {
        {"hidden_and_pooled.onnx", "last_hidden_state", true},
        {"embeddings_second.onnx", "embeddings", true},
        {"no_type_ids.onnx", "last_hidden_state", false},
        {"logits_only.onnx", "logits", true},
        {"int8.onnx", "last_hidden_state", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.graph);
        auto g = load(c.graph);
        ASSERT_TRUE(g);
        TokenMatrices tokens = ml_test::make_tokens(TEXTS);
        // The count is compared with its value before the call, so the check holds whether or not
        // loading ran the session.
        const std::size_t runs_before = g->run_count();
        auto got = g->run(tokens, NO_SPLIT);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(g->run_count(), runs_before + 1);
        ASSERT_EQ(got->size(), TEXTS.size());
        // The reference gets type ids only when the case says the graph takes them, so the flag
        // must match the graph's inputs.
        auto ref = ml_test::run_reference(ml_test::unit_graph(c.graph), tokens, c.type_ids, {c.output});
        ASSERT_EQ(ref.size(), 1u);
        // The last dimension is the vector width for both [batch, width] and [batch, seq, width]
        // outputs.
        const auto width = static_cast<std::size_t>(ref[0].dims.back());
        for (const auto& v : *got) EXPECT_EQ(v.size(), width);
        // Bits are stricter than float equality, which would let 0.0 pass for -0.0.
        EXPECT_EQ(ml_test::bits(flatten(*got)), ml_test::bits(expected_rows(ref[0])));
    }
}

TEST(EmbeddingGraph, VectorsDependOnTypeIdsAndRepeatExactly) {
    auto g = load("hidden_and_pooled.onnx");
    ASSERT_TRUE(g);
    TokenMatrices a = ml_test::make_tokens({TEXTS[1]});
    TokenMatrices b = a;
    // Only the type ids differ between a and b, so a difference between va and vb shows that they
    // reach the graph. This needs TEXTS[1] to have at least one type id that is not zero.
    std::fill(b.token_type_ids.begin(), b.token_type_ids.end(), 0);
    auto va = g->run(a, NO_SPLIT), va2 = g->run(a, NO_SPLIT), vb = g->run(b, NO_SPLIT);
    ASSERT_TRUE(va && va2 && vb);
    EXPECT_EQ(ml_test::bits((*va)[0]), ml_test::bits((*va2)[0]));
    EXPECT_NE((*va)[0], (*vb)[0]);
}

TEST(EmbeddingGraph, SplitRunsGiveTheSameVectorsInInputOrder) {
    auto g = load("hidden_and_pooled.onnx");
    ASSERT_TRUE(g);
    TokenMatrices whole = ml_test::make_tokens(TEXTS);
    auto reference = g->run(whole, NO_SPLIT);
    ASSERT_TRUE(reference.has_value());
    // Every budget must be small enough to force more than one run on TEXTS, or the run count
    // check below fails. Keep that in mind when changing the texts.
    for (std::size_t budget : {1u, 9u, 12u, 20u}) {
        SCOPED_TRACE(budget);
        TokenMatrices tokens = ml_test::make_tokens(TEXTS);
        const std::size_t runs_before = g->run_count();
        auto split = g->run(tokens, budget);
        ASSERT_TRUE(split.has_value()) << split.error().message();
        EXPECT_GT(g->run_count() - runs_before, 1u);
        ASSERT_EQ(split->size(), reference->size());
        // Comparing by index also checks the order: vectors put back in plan order instead of
        // input order would land on the wrong text.
        for (std::size_t i = 0; i < split->size(); ++i) {
            ASSERT_EQ((*split)[i].size(), (*reference)[i].size());
            // Split runs can be padded to other widths, which may change the rounding, so bits are
            // not compared here. The tolerance is 1e-5 for values up to 1 in size and grows with
            // larger ones: a reference of 50 allows 5e-4.
            for (std::size_t k = 0; k < (*split)[i].size(); ++k)
                EXPECT_NEAR((*split)[i][k], (*reference)[i][k], 1e-5 * std::max(1.0f, std::fabs((*reference)[i][k])))
                    << "text " << i << " element " << k;
        }
    }
}

TEST(EmbeddingGraph, QuantizedSplitRunsKeepOrderAndCount) {
    auto g = load("int8.onnx");
    ASSERT_TRUE(g);
    TokenMatrices tokens = ml_test::make_tokens(TEXTS);
    auto split = g->run(tokens, 10);
    ASSERT_TRUE(split.has_value()) << split.error().message();
    ASSERT_EQ(split->size(), TEXTS.size());
    // Each text's vector is the one its own single-text run gives when it ran alone.
    TokenMatrices alone = ml_test::make_tokens({TEXTS[1]});
    auto single = g->run(alone, 10);
    ASSERT_TRUE(single.has_value());
    // Exact equality holds only while budget 10 puts TEXTS[1] in a run of its own. Other texts or
    // another budget could group it with a neighbour, and the bits might then differ.
    EXPECT_EQ(ml_test::bits((*split)[1]), ml_test::bits((*single)[0]));
}

TEST(EmbeddingGraph, OutputOfTheWrongRankIsAnError) {
    for (std::string graph : {"embeddings_rank3.onnx", "pooled_first.onnx"}) {
        // Such a graph still loads; the wrong rank is reported only when it runs.
        auto g = load(graph);
        ASSERT_TRUE(g);
        TokenMatrices tokens = ml_test::make_tokens(TEXTS);
        auto got = g->run(tokens, NO_SPLIT);
        ASSERT_FALSE(got.has_value()) << graph;
        // Only the word "rank" is required, so the rest of the message is free to change.
        EXPECT_NE(got.error().message().find("rank"), std::string::npos) << got.error().message();
    }
}

TEST(EmbeddingGraph, RuntimeFailuresComeBackAsErrors) {
    auto g = load("hidden_and_pooled.onnx");
    ASSERT_TRUE(g);
    TokenMatrices tokens = ml_test::make_tokens(TEXTS);
    tokens.token_type_ids.clear();  // buffer too small for the shape
    auto got = g->run(tokens, NO_SPLIT);
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().message().empty());
    // The session is still usable afterwards (the lock was released).
    TokenMatrices ok = ml_test::make_tokens(TEXTS);
    EXPECT_TRUE(g->run(ok, NO_SPLIT).has_value());
}

TEST(EmbeddingGraph, ConcurrentCallsOnOneSessionGiveTheSameVectors) {
    auto g = load("hidden_and_pooled.onnx");
    ASSERT_TRUE(g);
    TokenMatrices base = ml_test::make_tokens(TEXTS);
    auto expected = g->run(base, NO_SPLIT);
    ASSERT_TRUE(expected.has_value());
    // The slots exist before any thread starts and each thread writes only its own, so the results
    // need no lock.
    std::vector<std::vector<std::vector<float>>> results(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] {
            // Odd repetitions split at budget 12 and even ones do not. The count must stay odd:
            // repetitions 0 to 4 end on an unsplit run, the only kind whose bits can be compared
            // with the expected vectors.
            for (int rep = 0; rep < 5; ++rep) {
                TokenMatrices tokens = ml_test::make_tokens(TEXTS);
                auto got = g->run(tokens, rep % 2 ? 12 : NO_SPLIT);
                if (got)
                    results[t] = std::move(*got);
                else
                    results[t].clear();
                // An empty slot marks a failed call. Stopping here keeps a later success from
                // hiding it, and the size check after the join reports it.
                if (results[t].empty()) return;
            }
        });
    // All threads are joined before any ASSERT can leave the test, as destroying a joinable thread
    // ends the process. The join also makes the results visible here.
    for (auto& th : threads) th.join();
    for (const auto& r : results) {
        ASSERT_EQ(r.size(), expected->size());
        // The last call of each thread ran as one piece, like the expected one.
        EXPECT_EQ(ml_test::bits(flatten(r)), ml_test::bits(flatten(*expected)));
    }
}
