// Parameter checks of embed and rerank, in their fixed order, and the replies
// of a daemon without models.
#include <gtest/gtest.h>

#include "kavo_embedderd/methods/embed_params.hpp"
#include "kavo_embedderd/methods/methods.hpp"
#include "kavo_embedderd/methods/rerank_params.hpp"

using namespace kavo::embedderd::methods;
using kavo::catalogue::EmbedderModel;
using nlohmann::json;

namespace {

// One call and the error it must give. The parameters are kept as text so that a case can tell 2
// from 2.0 and can also stand for a missing member.
struct ErrorCase {
    std::string params;  // JSON text; "<absent>" for a missing params member
    std::int32_t code;
    std::string message;
};

// A missing params member reaches the methods as a null json, which is what the default
// constructor gives.
json params_of(const std::string& text) { return text == "<absent>" ? json() : json::parse(text); }

// Runs each case against a state without models. Parameter errors give -32602 and valid parameters
// get as far as the model lookup, which gives -32001, so the code alone tells how far a call came.
// The method is a function pointer so that embed and rerank can share the loop.
void expect_errors(const std::vector<ErrorCase>& cases,
                   kavo::jsonrpc_wire::MethodOutcome (*method)(const kavo::embedderd::EmbedderdState&, const json&,
                                                               const kavo::CancelToken&)) {
    const kavo::embedderd::EmbedderdState empty;
    for (const auto& c : cases) {
        auto out = method(empty, params_of(c.params), {});
        // ASSERT returns from this helper, not from the calling test, and the remaining cases are
        // then not run.
        ASSERT_FALSE(out.has_value()) << c.params;
        EXPECT_EQ(out.error().code, c.code) << c.params;
        EXPECT_EQ(out.error().message, c.message) << c.params;
    }
}

}  // namespace

// The checks run from the outside in: the type of params, then texts as a sequence, then each text
// as a string, and the model last. A bad quality is no error, so the case with a null text and
// quality "x" reports the text. Absent params, {} and [] all end up as a null texts. A third
// positional element is ignored, and an empty texts list still needs its model.
TEST(EmbedParams, ErrorsInCheckOrder) {
    expect_errors(
        {
            {"5", -32602, "embed expects array or object params, got 5"},
            {R"("hello")", -32602, R"(embed expects array or object params, got "hello")"},
            {"true", -32602, "embed expects array or object params, got true"},
            {"2.0", -32602, "embed expects array or object params, got 2.0"},
            {"<absent>", -32602, "Invalid texts: invalid type: null, expected a sequence"},
            {"{}", -32602, "Invalid texts: invalid type: null, expected a sequence"},
            {"[]", -32602, "Invalid texts: invalid type: null, expected a sequence"},
            {R"(["a","b"])", -32602, R"(Invalid texts: invalid type: string "a", expected a sequence)"},
            {R"({"texts":"a"})", -32602, R"(Invalid texts: invalid type: string "a", expected a sequence)"},
            {R"({"texts":{"a":1}})", -32602, "Invalid texts: invalid type: map, expected a sequence"},
            {R"({"texts":["a",1]})", -32602, "Invalid texts: invalid type: integer `1`, expected a string"},
            {R"({"texts":["a",null],"quality":"x"})", -32602, "Invalid texts: invalid type: null, expected a string"},
            {R"({"text":["a"]})", -32602, "Invalid texts: invalid type: null, expected a sequence"},
            // valid parameters, but no model loaded
            {R"({"texts":[]})", -32001, "Embedder not available for SmallInt8"},
            {R"({"texts":["a"],"quality":2})", -32001, "Embedder not available for SmallFp32"},
            {R"([["a"],3])", -32001, "Embedder not available for BaseInt8"},
            {R"([["a"],4,"extra"])", -32001, "Embedder not available for BaseFp32"},
        },
        &embed);
}

// An unsigned integer is cut to its low eight bits: 257 = 256 + 1 gives 1, 258 gives 2 and
// 18446744073709551615 gives 255. Anything else, such as -1, 2.0, "2" or null, becomes 1. After
// that 1, 2 and 3 each have their own model, and the other values tested select BaseFp32.
TEST(EmbedParams, QualityIsReducedToEightBitsOrDefaultsToOne) {
    struct Case {
        std::string quality;
        std::uint8_t echoed;
        EmbedderModel model;
    };
    const std::vector<Case> cases = {
        {"1", 1, EmbedderModel::SmallInt8},      {"2", 2, EmbedderModel::SmallFp32},
        {"3", 3, EmbedderModel::BaseInt8},       {"4", 4, EmbedderModel::BaseFp32},
        {"0", 0, EmbedderModel::BaseFp32},       {"9", 9, EmbedderModel::BaseFp32},
        {"255", 255, EmbedderModel::BaseFp32},   {"257", 1, EmbedderModel::SmallInt8},
        {"258", 2, EmbedderModel::SmallFp32},    {"2.0", 1, EmbedderModel::SmallInt8},
        {R"("2")", 1, EmbedderModel::SmallInt8}, {"-1", 1, EmbedderModel::SmallInt8},
        {"null", 1, EmbedderModel::SmallInt8},   {"18446744073709551615", 255, EmbedderModel::BaseFp32},
    };
    for (const auto& c : cases) {
        // The quality is pasted in as raw JSON text, so 2.0 stays a float and "2" stays a string
        // when parsed.
        auto p = read_embed_params(json::parse(R"({"texts":["x"],"quality":)" + c.quality + "}"));
        ASSERT_TRUE(p.has_value()) << c.quality;
        EXPECT_EQ(p->quality, c.echoed) << c.quality;
        EXPECT_EQ(p->model, c.model) << c.quality;
    }
    // In the positional form texts come first and quality second.
    auto positional = read_embed_params(json::parse(R"([["a","b"],3])"));
    ASSERT_TRUE(positional.has_value());
    EXPECT_EQ(positional->texts, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(positional->model, EmbedderModel::BaseInt8);
}

// The query is checked before the documents, so {"docs":5} complains about the query. Within a
// document object id comes before text: {} reports id as missing. A pair must have exactly two
// elements, with separate messages for too few and too many, while unknown keys in an object are
// ignored. A docs that is present but null still counts as present, so documents is not consulted
// and the call fails.
TEST(RerankParams, ErrorsInCheckOrder) {
    expect_errors(
        {
            {"5", -32602, "rerank expects array or object params, got 5"},
            {R"("q")", -32602, R"(rerank expects array or object params, got "q")"},
            {"<absent>", -32602, "Invalid query: invalid type: null, expected a string"},
            {R"({"docs":5})", -32602, "Invalid query: invalid type: null, expected a string"},
            {R"({"query":1,"docs":[]})", -32602, "Invalid query: invalid type: integer `1`, expected a string"},
            {R"({"query":"q"})", -32602, "Invalid docs: invalid type: null, expected a sequence"},
            {R"({"query":"q","docs":{}})", -32602, "Invalid docs: invalid type: map, expected a sequence"},
            {R"({"query":"q","docs":[{"id":"a"}]})", -32602, "Invalid docs: missing field `text`"},
            {R"({"query":"q","docs":[{"text":"t"}]})", -32602, "Invalid docs: missing field `id`"},
            {R"({"query":"q","docs":[{}]})", -32602, "Invalid docs: missing field `id`"},
            {R"({"query":"q","docs":[{"id":1,"text":"t"}]})", -32602,
             "Invalid docs: invalid type: integer `1`, expected a string"},
            {R"({"query":"q","docs":[{"id":"a","text":null}]})", -32602,
             "Invalid docs: invalid type: null, expected a string"},
            {R"({"query":"q","docs":[["a"]]})", -32602,
             "Invalid docs: invalid length 1, expected struct RerankDoc with 2 elements"},
            {R"({"query":"q","docs":[[]]})", -32602,
             "Invalid docs: invalid length 0, expected struct RerankDoc with 2 elements"},
            {R"({"query":"q","docs":[["a","b","c"]]})", -32602,
             "Invalid docs: invalid length 3, expected fewer elements in array"},
            {R"({"query":"q","docs":[["a",2]]})", -32602, "Invalid docs: invalid type: integer `2`, expected a string"},
            {R"({"query":"q","docs":["x"]})", -32602,
             R"(Invalid docs: invalid type: string "x", expected struct RerankDoc)"},
            // `documents` is read only when `docs` is absent
            {R"({"query":"q","documents":[{"id":"a"}]})", -32602, "Invalid docs: missing field `text`"},
            {R"({"query":"q","docs":[],"documents":5})", -32001, "Reranker not available"},
            {R"({"query":"q","docs":null,"documents":[]})", -32602,
             "Invalid docs: invalid type: null, expected a sequence"},
            // valid parameters, no reranker
            {R"({"query":"q","docs":[]})", -32001, "Reranker not available"},
            {R"({"query":"q","documents":[{"id":"a","text":"t","extra":1}]})", -32001, "Reranker not available"},
            {R"(["q",[["a","t"]],3])", -32001, "Reranker not available"},
        },
        &rerank);
}

// Tests the reader directly, without a state, because the value of top_k cannot be seen in an
// error reply.
TEST(RerankParams, TopKAndDocumentForms) {
    struct Case {
        std::string top_k;
        std::uint64_t expected;
    };
    // Here, unlike quality, large values are kept: 100 stays 100 even with no documents, and the
    // cut to the number of hits comes later. Values that are not unsigned integers give the
    // default of 10.
    for (const auto& c :
         std::vector<Case>{{"5", 5}, {"0", 0}, {"100", 100}, {"-1", 10}, {R"("5")", 10}, {"2.0", 10}, {"null", 10}}) {
        auto p = read_rerank_params(json::parse(R"({"query":"q","docs":[],"top_k":)" + c.top_k + "}"));
        ASSERT_TRUE(p.has_value()) << c.top_k;
        EXPECT_EQ(p->top_k, c.expected) << c.top_k;
    }
    // Two positional elements leave top_k out, which gives 10. The second document has text before
    // id to show that objects are read by key and not by position.
    auto p = read_rerank_params(json::parse(R"(["q",[["a","ta"],{"text":"tb","id":"b"}]])"));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->top_k, 10u);
    ASSERT_EQ(p->docs.size(), 2u);
    EXPECT_EQ(p->docs[0].id, "a");
    EXPECT_EQ(p->docs[0].text, "ta");
    EXPECT_EQ(p->docs[1].id, "b");
    EXPECT_EQ(p->docs[1].text, "tb");
    // The two lists differ in length and in ids, so one document with the id x proves that docs
    // was read, and that the lists were neither merged nor swapped.
    auto both =
        read_rerank_params(json::parse(R"({"query":"q","docs":[["x","y"]],"documents":[["u","v"],["w","z"]]})"));
    ASSERT_TRUE(both.has_value());
    ASSERT_EQ(both->docs.size(), 1u);
    EXPECT_EQ(both->docs[0].id, "x");
}
