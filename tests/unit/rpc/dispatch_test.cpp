/*
 * Calls dispatch directly with hand-built requests and checks the response it returns, without any
 * transport in between. The tests cover the status methods info and health, names that match no
 * method, and the working methods embed and rerank on a state without models. A state is described
 * by its list of models and whether a reranker is present.
 */
#include <string>

#include <gtest/gtest.h>

#include "kavo_embedderd/rpc/dispatch.hpp"
#include "test_requests.hpp"

namespace {

using kavo::embedderd::EmbedderModel;
using kavo::jsonrpc_wire::JsonRpcRequest;

// The defaults give id 1 and null params, so a test spells out just the parts it varies.
JsonRpcRequest request(std::string method, nlohmann::json id = 1, nlohmann::json params = nullptr) {
    return JsonRpcRequest{"2.0", std::move(id), std::move(method), std::move(params)};
}

// Returns the result as its JSON text. A missing result yields an empty string, so the caller's
// comparison fails instead of reading through an empty optional. The error message is read only
// when the expectation fails, that is, when there is an error.
std::string result_of(const kavo::embedderd::EmbedderdState& state, std::string method) {
    auto response = kavo::embedderd::rpc::dispatch(state, request(std::move(method)));
    EXPECT_FALSE(response.error) << response.error->message;
    return response.result ? response.result->json : "";
}

TEST(Dispatch, InfoAndHealthDescribeTheLoadedModels) {
    struct Case {
        std::string label;
        kavo::embedderd::EmbedderdState state;
        std::string info;
        std::string health;
    };
    // The models are listed out of order on purpose: BaseInt8 before SmallInt8 must still read
    // "Q1, Q3". models_loaded is a text in info but a boolean in health, and a reranker without
    // embedding models counts as degraded.
    const Case cases[] = {
        {"all four and the reranker",
         rpc_test::state_with(
             {EmbedderModel::BaseFp32, EmbedderModel::SmallInt8, EmbedderModel::BaseInt8, EmbedderModel::SmallFp32},
             true),
         R"({"model_count":4,"models_loaded":"Q1, Q2, Q3, Q4","reranker_available":true,"service":"kavo_embedderd","version":"0.5.0"})",
         R"({"model_count":4,"models_loaded":true,"reranker_available":true,"status":"ok"})"},
        {"quality 3 and 1, no reranker",
         rpc_test::state_with({EmbedderModel::BaseInt8, EmbedderModel::SmallInt8}, false),
         R"({"model_count":2,"models_loaded":"Q1, Q3","reranker_available":false,"service":"kavo_embedderd","version":"0.5.0"})",
         R"({"model_count":2,"models_loaded":true,"reranker_available":false,"status":"ok"})"},
        {"reranker only", rpc_test::state_with({}, true),
         R"({"model_count":0,"models_loaded":"","reranker_available":true,"service":"kavo_embedderd","version":"0.5.0"})",
         R"({"model_count":0,"models_loaded":false,"reranker_available":true,"status":"degraded"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(result_of(c.state, "info"), c.info) << c.label;
        EXPECT_EQ(result_of(c.state, "health"), c.health) << c.label;
    }
}

TEST(Dispatch, EchoesIdAndIgnoresParamsOfStatusMethods) {
    const auto state = rpc_test::state_with({EmbedderModel::SmallInt8}, false);
    // Three shapes of params with four ids make twelve requests. The id comes back as the same
    // JSON value, be it null, an object or a negative number.
    for (const char* params : {"[1,2]", R"("text")", R"({"a":{}})"}) {
        for (const char* id : {"null", R"("s")", R"({"k":[1]})", "-3"}) {
            auto response = kavo::embedderd::rpc::dispatch(
                state, request("info", nlohmann::json::parse(id), nlohmann::json::parse(params)));
            EXPECT_EQ(response.id, nlohmann::json::parse(id));
            ASSERT_TRUE(response.result) << params;
            EXPECT_EQ(response.result->items, 0u);
        }
    }
}

TEST(Dispatch, StatusMethodsAnswerAlsoWhenTheCallerHasGone) {
    const auto state = rpc_test::state_with({EmbedderModel::SmallInt8}, false);
    // Cancelled before the call, so a check at any point in dispatch would already see it.
    const auto gone = kavo::CancelToken::make();
    gone.cancel();
    for (const char* method : {"info", "health"}) {
        auto response = kavo::embedderd::rpc::dispatch(state, request(method), gone);
        EXPECT_TRUE(response.result) << method;
        EXPECT_FALSE(response.error) << method;
    }
}

TEST(Dispatch, UnknownMethodNamesAreMatchedExactly) {
    const auto state = rpc_test::state_with({}, false);
    // Other case, a trailing blank and an empty name all miss, so names are neither folded nor
    // trimmed. The last name shows that the message carries line breaks and quotes unescaped at
    // this stage.
    for (const std::string name : {"Info", "HEALTH", "embed ", "", "method\n\"x\""}) {
        auto response = kavo::embedderd::rpc::dispatch(state, request(name, "id-1"));
        ASSERT_TRUE(response.error) << name;
        EXPECT_FALSE(response.result);
        EXPECT_EQ(response.error->code, -32601);
        EXPECT_EQ(response.error->message, "Method not found: " + name);
        EXPECT_EQ(response.id, "id-1");
    }
}

TEST(Dispatch, WorkingMethodsAreReached) {
    // Without models, embed and rerank answer their own errors rather than -32601.
    const auto state = rpc_test::state_with({}, false);
    // The params are well formed here and for rerank below, so the error comes from the missing
    // models and not from the shape of the request.
    auto embed =
        kavo::embedderd::rpc::dispatch(state, request("embed", 1, nlohmann::json::parse(R"({"texts":["a"]})")));
    ASSERT_TRUE(embed.error);
    EXPECT_EQ(embed.error->code, -32001);
    auto rerank = kavo::embedderd::rpc::dispatch(
        state, request("rerank", 2, nlohmann::json::parse(R"({"query":"q","docs":[{"id":"1","text":"t"}]})")));
    ASSERT_TRUE(rerank.error);
    EXPECT_EQ(rerank.error->code, -32001);
}

}  // namespace
