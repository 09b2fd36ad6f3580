// embed and rerank against small generated models, loaded the way the daemon
// loads them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "kavo_embedder_lib/catalogue/catalogue.hpp"
#include "kavo_embedder_lib/loaders/loaders.hpp"
#include "kavo_embedder_lib/ml/embedder.hpp"
#include "kavo_embedder_lib/ml/inference_settings.hpp"
#include "kavo_embedder_lib/ml/reranker.hpp"
#include "kavo_embedderd/methods/methods.hpp"
#include "support/ort_library.hpp"
#include "support/temp_dir.hpp"

using namespace kavo::embedderd::methods;
namespace catalogue = kavo::catalogue;
using catalogue::EmbedderModel;
using nlohmann::json;

namespace {

// A models directory generated once for the whole binary, and the state built
// from it with every model loaded.
class ModelsEnvironment {
public:
    // The function-local static is built on the first call, so generating and loading the models
    // happens once, and just when a test asks for them. Later calls return the same object, which
    // lives until the program exits.
    static ModelsEnvironment& get() {
        static ModelsEnvironment env;
        return env;
    }
    const kavo_test::TempDir scratch;  // declared first: removed after the models are unloaded
    // Initialised from scratch, so it must stay declared after it; members are built in
    // declaration order.
    const std::string dir = scratch.path().string();
    kavo::embedderd::EmbedderdState state;

private:
    // Nothing here reports a failure. A generator or loader that fails leaves gaps in state, and
    // full_state() turns those gaps into test failures.
    ModelsEnvironment() {
        kavo_test::use_test_ort_library();
        std::string cmd =
            std::string("/usr/bin/python3 ") + KAVO_SOURCE_DIR + "/scripts/gen_test_models.py '" + dir + "'";
        // A non-zero status leaves state without embedders or reranker, so full_state() then sees
        // 0 models instead of 4.
        if (std::system(cmd.c_str()) != 0) return;
        for (EmbedderModel m : catalogue::ALL_MODELS) {
            auto e = kavo::loaders::load_embedder(catalogue::model_path(dir, m), catalogue::tokenizer_path(dir, m),
                                                  catalogue::max_seq_len(m));
            // A model that did not load gets no map entry instead of a null one. The size of the
            // map is therefore the number of usable models, which full_state() relies on.
            if (e) state.embedders[m] = std::move(e);
        }
        state.reranker = kavo::loaders::load_reranker(dir);
    }
};

// Checks on each call that all four embedders and the reranker are there, so a broken setup shows
// up in each test that needs the models. EXPECT is used because ASSERT returns without a value and
// cannot stand in a function that returns a reference.
const kavo::embedderd::EmbedderdState& full_state() {
    auto& env = ModelsEnvironment::get();
    EXPECT_EQ(env.state.embedders.size(), 4u);
    EXPECT_TRUE(env.state.reranker);
    return env.state;
}

// A failed outcome is recorded with its error message and yields a null json, so callers that
// index or measure the result must expect null after a failure.
json ok_result(const kavo::jsonrpc_wire::MethodOutcome& out) {
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
    return out ? json::parse(out->json) : json();
}

// Builds n documents with distinct ids and texts: docs(2) gives doc0 with "document number 0 about
// cats" and doc1 with "document number 1 about cats". docs(0) is an empty array, not null.
json docs(std::size_t n) {
    json d = json::array();
    for (std::size_t i = 0; i < n; ++i)
        d.push_back(
            {{"id", "doc" + std::to_string(i)}, {"text", "document number " + std::to_string(i) + " about cats"}});
    return d;
}

}  // namespace

// Runs one table of calls through embed and checks the reply's header fields against the model
// that quality selects. Positional and named parameters are both covered.
TEST(EmbedMethod, ResultDescribesTheChosenModel) {
    const auto& state = full_state();
    struct Case {
        json params;
        std::uint32_t dimensions;
        std::string precision, model;
        int quality;
    };
    // The quality in the reply is the number after reduction to eight bits, not the model's own
    // number: 257 becomes 1 and picks Fast, while 0 and 255 both pick Best and are echoed as they
    // are. Leaving quality out gives 1.
    const std::vector<Case> cases = {
        {json::array({json::array({"hello world", "second"}), 3}), 768, "int8", "Quality", 3},
        {{{"texts", {"hello"}}}, 384, "int8", "Fast", 1},
        {{{"texts", {"hello"}}, {"quality", 2}}, 384, "fp16", "Balanced", 2},
        {{{"texts", {"hello"}}, {"quality", 0}}, 768, "fp16", "Best", 0},
        {{{"texts", {"hello"}}, {"quality", 255}}, 768, "fp16", "Best", 255},
        {{{"texts", {"hello"}}, {"quality", 257}}, 384, "int8", "Fast", 1},
    };
    for (const auto& c : cases) {
        auto out = embed(state, c.params, {});
        json r = ok_result(out);
        EXPECT_EQ(r["dimensions"], c.dimensions) << c.params;
        EXPECT_EQ(r["precision"], c.precision);
        EXPECT_EQ(r["model"], c.model);
        EXPECT_EQ(r["quality"], c.quality);
        // The positional case sends two texts and the named ones send one, so the form of the
        // parameters tells the expected count.
        ASSERT_EQ(r["embeddings"].size(), c.params.is_array() ? 2u : 1u);
        EXPECT_EQ(out->items, r["embeddings"].size());
        // Each embedding carries its own precision field, which must agree with the one at the top
        // of the reply.
        for (const auto& e : r["embeddings"]) EXPECT_EQ(e["precision"], c.precision);
    }
}

// With no texts the reply still describes the chosen model, including its 768 dimensions.
// Comparing the raw string also fixes the order of the keys, which is alphabetical.
TEST(EmbedMethod, EmptyTextsGiveAnEmptyList) {
    auto out = embed(full_state(), json{{"texts", json::array()}, {"quality", 4}}, {});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->json, R"({"dimensions":768,"embeddings":[],"model":"Best","precision":"fp16","quality":4})");
    EXPECT_EQ(out->items, 0u);
}

// Quality 2 selects SmallFp32, so a direct call to that embedder gives the reference vectors for
// the reply. The empty string is among the texts to show that it gets a vector too and does not
// shift the ones around it.
TEST(EmbedMethod, FullPrecisionValuesAreTheEmbedderVectorsExactly) {
    const auto& state = full_state();
    const std::vector<std::string> texts = {"The quick brown fox", "jumps over", ""};
    auto vectors = state.embedders.at(EmbedderModel::SmallFp32)->embed(texts);
    ASSERT_TRUE(vectors.has_value()) << vectors.error().message();
    json r = ok_result(embed(state, json{{"texts", texts}, {"quality", 2}}, {}));
    ASSERT_EQ(r["embeddings"].size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto& values = r["embeddings"][i]["values"];
        ASSERT_EQ(values.size(), (*vectors)[i].size());
        // No tolerance is needed: widening a float to double is exact, and the number written in
        // the reply must parse back to that same double.
        for (std::size_t k = 0; k < values.size(); ++k) EXPECT_EQ(values[k].get<double>(), double((*vectors)[i][k]));
        // A scale belongs to the int8 form; full-precision values are used as they are.
        EXPECT_FALSE(r["embeddings"][i].contains("scale"));
    }
    // Two calls with the same text give identical vectors.
    auto again = embed(state, json{{"texts", texts}, {"quality", 2}}, {});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(json::parse(again->json), r);
}

// An int8 value v stands for v * scale / 127, so one step is scale / 127. With a scale of 0.5, for
// example, 0.25 is sent as 64 and comes back as about 0.252, well inside the step of about 0.0039.
TEST(EmbedMethod, Int8ValuesRecoverTheVectorWithinOneStep) {
    const auto& state = full_state();
    const std::vector<std::string> texts = {"a short text", "another text that is a little longer than the first"};
    auto vectors = state.embedders.at(EmbedderModel::BaseInt8)->embed(texts);
    ASSERT_TRUE(vectors.has_value()) << vectors.error().message();
    json r = ok_result(embed(state, json{{"texts", texts}, {"quality", 3}}, {}));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto& e = r["embeddings"][i];
        const double scale = e["scale"].get<double>();
        int extreme = 0;
        for (std::size_t k = 0; k < e["values"].size(); ++k) {
            const int v = e["values"][k].get<int>();
            extreme = std::max(extreme, std::abs(v));
            EXPECT_NEAR(v * scale / 127.0, (*vectors)[i][k], scale / 127.0);
        }
        // The scale is the largest magnitude in the vector, so at least one element must reach 127
        // or -127. A smaller extreme would mean that part of the int8 range is wasted.
        EXPECT_EQ(extreme, 127);
    }
}

// Builds a state with just the two int8 models by copying the pointers from the full state, so
// nothing is loaded a second time.
TEST(EmbedMethod, MissingVariantIsReportedByName) {
    const auto& full = full_state();
    kavo::embedderd::EmbedderdState int8_only;
    int8_only.embedders[EmbedderModel::SmallInt8] = full.embedders.at(EmbedderModel::SmallInt8);
    int8_only.embedders[EmbedderModel::BaseInt8] = full.embedders.at(EmbedderModel::BaseInt8);
    // Quality 2 needs SmallFp32. Its absence is an error that names the model; embed does not fall
    // back to SmallInt8, although that one is loaded.
    auto out = embed(int8_only, json{{"texts", {"x"}}, {"quality", 2}}, {});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, -32001);
    EXPECT_EQ(out.error().message, "Embedder not available for SmallFp32");
    // The same state serves quality 3, so a missing model affects just the calls that select it.
    EXPECT_TRUE(embed(int8_only, json{{"texts", {"x"}}, {"quality", 3}}, {}).has_value());
}

// Fifteen documents lie between the default of 10 and the largest top_k of 100, so the table shows
// both a cut list and an uncut one. A negative number or a string counts as absent and gives 10,
// while 0 is a valid value and gives no hits.
TEST(RerankMethod, TopKCutsTheSortedHits) {
    const auto& state = full_state();
    struct Case {
        json top_k;  // null: absent
        std::size_t hits;
    };
    for (const auto& c : std::vector<Case>{{json(), 10}, {100, 15}, {-1, 10}, {"5", 10}, {0, 0}, {3, 3}}) {
        json params{{"query", "cats"}, {"docs", docs(15)}};
        // A null in the table leaves the key out altogether; an explicit null top_k is covered by
        // the parameter tests.
        if (!c.top_k.is_null()) params["top_k"] = c.top_k;
        auto out = rerank(state, params, {});
        json r = ok_result(out);
        ASSERT_TRUE(r.is_array());
        EXPECT_EQ(r.size(), c.hits) << c.top_k;
        EXPECT_EQ(out->items, c.hits);
        // Starting at 1 skips the comparison for the empty list of top_k 0. Equal scores are
        // allowed.
        for (std::size_t i = 1; i < r.size(); ++i)
            EXPECT_GE(r[i - 1]["score"].get<double>(), r[i]["score"].get<double>());
        for (const auto& h : r) {
            EXPECT_EQ(h.size(), 2u);  // id and score only
            EXPECT_TRUE(h["id"].is_string());
        }
    }
}

// Calls the reranker directly and through the method with the same three documents, then compares
// the hits position by position, so a change in order fails as well as a change in score.
TEST(RerankMethod, ScoresAreTheRerankerOwnInTheSameOrder) {
    const auto& state = full_state();
    std::vector<kavo::ml::RerankDoc> d = {{"a", "cats sleep"}, {"b", "dogs bark"}, {"c", "cats purr"}};
    auto hits = state.reranker->rerank("what do cats do", d);
    ASSERT_TRUE(hits.has_value()) << hits.error().message();
    // The documents mix both accepted forms, an [id, text] pair and an object, within one list.
    auto out = rerank(state,
                      json::array({"what do cats do", json::array({json::array({"a", "cats sleep"}),
                                                                   json{{"id", "b"}, {"text", "dogs bark"}},
                                                                   json::array({"c", "cats purr"})})}),
                      {});
    json r = ok_result(out);
    ASSERT_EQ(r.size(), hits->size());
    for (std::size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i]["id"], (*hits)[i].id);
        EXPECT_EQ(r[i]["score"].get<double>(), double((*hits)[i].score));
    }
    // No documents is a valid call and gives an empty list, not an error.
    auto empty = rerank(state, json{{"query", "q"}, {"docs", json::array()}}, {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->json, "[]");
}

// Neither state sets a limit of its own, so the default applies to both.
TEST(InputLimit, CallsAboveTheLimitAreRefusedBeforeAnyModelIsNeeded) {
    const std::size_t limit = kavo::ml::DEFAULT_MAX_INPUTS;
    json texts(std::vector<std::string>(limit, "a"));
    json over_texts = texts;
    over_texts.push_back("a");
    json over_docs = docs(limit + 1);

    // The full limit is still served.
    auto served = embed(full_state(), json{{"texts", texts}}, {});
    ASSERT_TRUE(served.has_value()) << served.error().message;
    EXPECT_EQ(served->items, limit);

    // One more is refused, also by a state without models: nothing was looked up or tokenised.
    const kavo::embedderd::EmbedderdState empty;
    const std::string n = std::to_string(limit + 1), at_most = std::to_string(limit);
    // The state without models proves the order of the checks: if the model were looked up first,
    // it would answer -32001 instead of -32602.
    for (const auto* state : {&full_state(), &empty}) {
        auto e = embed(*state, json{{"texts", over_texts}}, {});
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().code, -32602);
        EXPECT_EQ(e.error().message, "too many texts: " + n + " (at most " + at_most + "; KAVO_EMBEDDERD_MAX_INPUTS)");
        // The list is passed as documents here, the alternative name for docs, so the limit is
        // shown to hold for that spelling as well.
        auto r = rerank(*state, json{{"query", "q"}, {"documents", over_docs}}, {});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, -32602);
        EXPECT_EQ(r.error().message,
                  "too many documents: " + n + " (at most " + at_most + "; KAVO_EMBEDDERD_MAX_INPUTS)");
    }
}

// The same parameters first succeed with a token that is not raised, so the later failures can
// come from nothing but the cancellation.
TEST(Cancellation, ARaisedTokenEndsEmbedAndRerankWithInferenceFailed) {
    const auto& state = full_state();
    const json embed_params{{"texts", {"one", "two words"}}, {"quality", 4}};
    const json rerank_params{{"query", "cats"}, {"docs", docs(3)}};
    const auto idle = kavo::CancelToken::make();
    EXPECT_TRUE(embed(state, embed_params, idle).has_value());
    EXPECT_TRUE(rerank(state, rerank_params, idle).has_value());

    const auto raised = kavo::CancelToken::make();
    raised.cancel();
    // Both calls finish while the list is being built, before the first check runs. The two
    // methods must report the same code and message.
    for (const auto& out : {embed(state, embed_params, raised), rerank(state, rerank_params, raised)}) {
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().code, -32000);
        EXPECT_EQ(out.error().message, "request cancelled");
    }
}

// The load functions answer a failure with a null pointer, while the create functions return an
// error that names the path. Just the generated files are needed here, so the environment is used
// directly instead of through full_state().
TEST(Loaders, MissingFilesGiveNoModel) {
    const std::string dir = ModelsEnvironment::get().dir;
    EXPECT_EQ(kavo::loaders::load_embedder(dir + "/bge-small/missing.onnx",
                                           catalogue::tokenizer_path(dir, EmbedderModel::SmallFp32), 256),
              nullptr);
    // The model exists and the tokenizer does not; the call above has it the other way round.
    // Either file missing is enough to give no embedder.
    EXPECT_EQ(kavo::loaders::load_embedder(catalogue::model_path(dir, EmbedderModel::SmallFp32),
                                           dir + "/bge-small/missing-tokenizer.json", 256),
              nullptr);
    EXPECT_EQ(kavo::loaders::load_reranker(dir + "/nowhere"), nullptr);
    auto err = kavo::ml::OnnxEmbedder::create(dir + "/bge-small/missing.onnx",
                                              catalogue::tokenizer_path(dir, EmbedderModel::SmallFp32), 256);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().message(), "Failed to load ONNX model from " + dir + "/bge-small/missing.onnx");
    // The model path is valid, so the message must name the tokenizer file.
    auto tok = kavo::ml::OnnxReranker::create(catalogue::reranker_model_path(dir), dir + "/none.json");
    ASSERT_FALSE(tok.has_value());
    EXPECT_EQ(tok.error().message(), "Failed to load tokenizer from " + dir + "/none.json");
}
