/*
 * Passes hand-made requests to handle_rpc_request and compares the complete reply text, along with
 * whether a usage record came back. A record exists once a request has been parsed and dispatched,
 * even if dispatch then answers with an error; a body that cannot be read or parsed leaves none.
 * The later tests call the two steps behind the record directly: tokens_in, which counts words in
 * the params, and build_usage_entry, which turns the facts of a dispatch and its response into the
 * logged numbers. The shared state holds null model handles, so it suits requests that never run a
 * model.
 */
#include <chrono>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "kavo_embedderd/rpc/rpc_handler.hpp"
#include "kavo_embedderd/rpc/usage_record.hpp"
#include "test_requests.hpp"

namespace {

using kavo::embedderd::EmbedderModel;
using kavo::embedderd::rpc::handle_rpc_request;

// Q1 and Q3 "loaded", no reranker.
const kavo::embedderd::EmbedderdState& two_models() {
    // Built on the first call and then shared by the tests that use it. It is const, so no test
    // can change what another sees.
    static const auto state = rpc_test::state_with({EmbedderModel::BaseInt8, EmbedderModel::SmallInt8}, false);
    return state;
}

// Replies are compared as text, so these constants must keep the alphabetical member order of the
// output.
constexpr const char* HEALTH_RESULT =
    R"({"model_count":2,"models_loaded":true,"reranker_available":false,"status":"ok"})";
// Here models_loaded is a string that lists the models, while health gives a boolean under the
// same name.
constexpr const char* INFO_RESULT =
    R"({"model_count":2,"models_loaded":"Q1, Q3","reranker_available":false,"service":"kavo_embedderd","version":"0.5.0"})";

// The id is null because a request that did not parse has no id to echo. The description is pasted
// in without escaping, so a case whose description contains quotes has to spell out its whole
// reply instead.
std::string parse_error(const std::string& description) {
    return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: )" + description + R"("}})";
}

struct ReplyCase {
    std::string label;
    std::string body;
    std::string reply;
    // Tells whether a usage record is expected. It is true for an unknown method, which is
    // dispatched and then refused, and false for parse errors.
    bool dispatched;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReplyCase. Failures then show the label instead of the whole struct.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.label; }

class FullReply : public testing::TestWithParam<ReplyCase> {};

// The HTTP status is 200 for parse errors as well; the error is carried in the JSON-RPC body.
TEST_P(FullReply, AnswersWithOneJsonRpcResponse) {
    const ReplyCase& c = GetParam();
    auto exchange = handle_rpc_request(two_models(), rpc_test::post_request(c.body));
    EXPECT_EQ(exchange.response.status, 200u);
    EXPECT_EQ(exchange.response.content_type, "application/json");
    EXPECT_EQ(exchange.response.body, c.reply);
    EXPECT_EQ(exchange.usage.has_value(), c.dispatched);
}

// An array is read as one request in the order jsonrpc, id, method, params, where params may be
// left out. That is why a batch fails on its first element: a map stands where the jsonrpc string
// belongs. Columns count characters from 1: in the trailing garbage case the object ends at 42 and
// the semicolon is at 43. In the nesting case 51 characters precede the brackets, so column 178 is
// the 127th bracket, which with the outer object makes 128 levels.
INSTANTIATE_TEST_SUITE_P(
    Bodies, FullReply,
    testing::Values(
        ReplyCase{"empty body", "", parse_error("EOF while parsing a value at line 1 column 0"), false},
        ReplyCase{"malformed JSON", R"({"jsonrpc":)", parse_error("EOF while parsing a value at line 1 column 11"),
                  false},
        ReplyCase{"batch", R"([{"jsonrpc":"2.0","id":1,"method":"health"}])",
                  parse_error("invalid type: map, expected a string at line 1 column 1"), false},
        ReplyCase{"notification without id", R"({"jsonrpc":"2.0","method":"health"})",
                  parse_error("missing field `id` at line 1 column 34"), false},
        ReplyCase{"duplicate method", R"({"jsonrpc":"2.0","id":1,"method":"health","method":"info"})",
                  parse_error("duplicate field `method` at line 1 column 50"), false},
        ReplyCase{"method as number", R"({"jsonrpc":"2.0","id":1,"method":5})",
                  parse_error("invalid type: integer `5`, expected a string at line 1 column 34"), false},
        ReplyCase{"two positional elements", R"(["2.0",5])",
                  parse_error("invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 column 8"),
                  false},
        ReplyCase{"three positional elements", R"(["2.0",5,"health"])",
                  std::string(R"({"jsonrpc":"2.0","id":5,"result":)") + HEALTH_RESULT + "}", true},
        ReplyCase{"four positional elements", R"(["2.0","a","info",{"ignored":true}])",
                  std::string(R"({"jsonrpc":"2.0","id":"a","result":)") + INFO_RESULT + "}", true},
        ReplyCase{"five positional elements", R"(["2.0",5,"health",null,1])",
                  parse_error("trailing characters at line 1 column 24"), false},
        ReplyCase{"jsonrpc 1.0 accepted", R"({"jsonrpc":"1.0","id":7,"method":"health"})",
                  std::string(R"({"jsonrpc":"2.0","id":7,"result":)") + HEALTH_RESULT + "}", true},
        ReplyCase{"object id echoed", R"({"jsonrpc":"2.0","id":{"b":[1,2.5],"a":"x"},"method":"health"})",
                  std::string(R"({"jsonrpc":"2.0","id":{"a":"x","b":[1,2.5]},"result":)") + HEALTH_RESULT + "}", true},
        ReplyCase{"trailing white space", "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"health\"} \t\r\n",
                  std::string(R"({"jsonrpc":"2.0","id":null,"result":)") + HEALTH_RESULT + "}", true},
        ReplyCase{"trailing garbage", R"({"jsonrpc":"2.0","id":1,"method":"health"};)",
                  parse_error("trailing characters at line 1 column 43"), false},
        ReplyCase{"deep nesting", R"({"jsonrpc":"2.0","id":1,"method":"health","params":)" + std::string(200, '['),
                  parse_error("recursion limit exceeded at line 1 column 178"), false},
        ReplyCase{"quoted text in a description", R"("a\"b")",
                  R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: invalid type: )"
                  R"(string \"a\\\"b\", expected struct JsonRpcRequest at line 1 column 6"}})",
                  false},
        ReplyCase{"unknown method", R"({"jsonrpc":"2.0","id":"q","method":"Info","params":[1]})",
                  R"({"jsonrpc":"2.0","id":"q","error":{"code":-32601,"message":"Method not found: Info"}})", true}));

// The body status is looked at before the body: this body is a valid health call, yet it is
// refused, and the id in the reply is null instead of 1.
TEST(RpcHandler, BodyNotReadWholeIsRefusedWithoutUsageRecord) {
    auto req = rpc_test::post_request(R"({"jsonrpc":"2.0","id":1,"method":"health"})");
    req.body_status = kavo::http::BodyStatus::ReadFailed;
    auto failed = handle_rpc_request(two_models(), req);
    EXPECT_EQ(failed.response.body,
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"failed to read request body"}})");
    EXPECT_FALSE(failed.usage);

    // The same request is used again with another status. The message changes with the status,
    // while the error code and HTTP 200 stay.
    req.body = "";
    req.body_status = kavo::http::BodyStatus::TooLarge;
    auto too_large = handle_rpc_request(two_models(), req);
    EXPECT_EQ(too_large.response.status, 200u);
    EXPECT_EQ(too_large.response.body,
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"request body too large"}})");
    EXPECT_FALSE(too_large.usage);
}

TEST(RpcHandler, UsageRecordDescribesTheDispatchedRequest) {
    // The clock is read on both sides of the call so that the record's time can be checked against
    // a range.
    const auto before = std::chrono::system_clock::now();
    auto exchange = handle_rpc_request(
        two_models(), rpc_test::post_request(R"({"jsonrpc":"2.0","id":1,"method":"foo","params":{"text":"a b"}})",
                                             {{"x-forwarded-for", "203.0.113.7, 10.0.0.1"}}));
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(exchange.usage);
    const auto& entry = *exchange.usage;
    // The first entry of the forwarding header is recorded, ahead of the later entry and of the
    // peer the request came from.
    EXPECT_EQ(entry.src_ipv6, "203.0.113.7");
    EXPECT_EQ(entry.method, "unknown");  // client text never becomes a log source
    EXPECT_EQ(entry.status, "err");
    // The params hold a text of two words, but words are counted by method, and this method has no
    // text members to count.
    EXPECT_EQ(entry.tokens_in, 0u);
    EXPECT_EQ(entry.tokens_out, 0u);
    EXPECT_EQ(entry.embeddings_processed, 0u);
    // Cuts the bounds to whole milliseconds, as the record's time is. With a start at 5.9 ms and a
    // record at 5.95 ms both become 5 and the check holds, whereas an uncut 5.9 would be above the
    // recorded 5. The cast gives both sides the same unsigned type.
    auto ms = [](auto t) {
        return static_cast<unsigned __int128>(
            std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
    };
    EXPECT_GE(entry.ts_ms, ms(before));
    EXPECT_LE(entry.ts_ms, ms(after));

    // Without a forwarding header the peer's address is recorded.
    auto health = handle_rpc_request(two_models(), rpc_test::post_request(R"(["2.0",1,"health"])", {}, "::1"));
    ASSERT_TRUE(health.usage);
    EXPECT_EQ(health.usage->status, "ok");
    EXPECT_EQ(health.usage->src_ipv6, "::1");
}

// Counting does not depend on success. The empty texts list makes the count fall back to text,
// where runs of spaces separate words without adding any, which gives 3.
TEST(RpcHandler, EmbedWordsAreCountedEvenWhenDispatchRefuses) {
    // No model is loaded behind quality 2, so dispatch answers with an error.
    auto exchange = handle_rpc_request(
        rpc_test::state_with({}, false),
        rpc_test::post_request(
            R"({"jsonrpc":"2.0","id":1,"method":"embed","params":{"texts":[],"text":" one  two three "}})"));
    ASSERT_TRUE(exchange.usage);
    EXPECT_EQ(exchange.usage->tokens_in, 3u);
    EXPECT_EQ(exchange.usage->status, "err");
    EXPECT_NE(exchange.response.body.find(R"("error":{"code":)"), std::string::npos) << exchange.response.body;
}

// For embed, texts is counted first, and text is used when texts is not a list or yields no words:
// the first case gives 2 + 1 = 3 and ignores the four words in text. For rerank, docs is read when
// documents is absent; a documents member that is null still hides docs, which leaves the single
// word of the query. Positional params count 0, and method names are case sensitive.
TEST(TokensIn, CountsNamedTextMembersOnly) {
    struct Case {
        std::string method;
        std::string params;
        std::uint64_t words;
    };
    const Case cases[] = {
        {"embed", R"({"texts":["a b","c"],"text":"x y z w"})", 3},
        {"embed", R"({"texts":[],"text":"x y z"})", 3},
        {"embed", R"({"texts":"not a list","text":"x y"})", 2},
        {"embed", R"({"texts":["", 5, null],"text":"x"})", 1},
        {"embed", R"([["a b c"], 1])", 0},
        {"embed", "null", 0},
        {"rerank", R"({"query":"q r","documents":["a b",{"id":"1","text":"c d"}],"docs":["x y z"]})", 4},
        {"rerank", R"({"query":"q","docs":["x y z",["1","u v"]]})", 4},
        {"rerank", R"({"query":"q","documents":null,"docs":["x y z"]})", 1},
        {"rerank", R"(["q r", ["a b"]])", 0},
        {"info", R"({"text":"a b"})", 0},
        {"Embed", R"({"text":"a b"})", 0},
    };
    for (const Case& c : cases) {
        // The method and params are added to the message because the loop would otherwise not show
        // which case failed.
        EXPECT_EQ(kavo::embedderd::rpc::tokens_in(c.method, nlohmann::json::parse(c.params)), c.words)
            << c.method << " " << c.params;
    }
}

// The item count handed over with the result decides the numbers, not the result text: an empty
// JSON list with the count 4 is logged as 4.
TEST(UsageEntry, CountsComeFromTheResultItems) {
    using kavo::jsonrpc_wire::RpcResult;
    using kavo::jsonrpc_wire::success_response;
    // Fixed facts whose derived values are known in advance. The duration is one nanosecond short
    // of 3 ms and must be cut to 2, not rounded; 1000 seconds after the epoch must become
    // 1,000,000 ms.
    auto facts = [](std::string method) {
        kavo::embedderd::rpc::DispatchFacts f;
        f.client = "::1";
        f.method = std::move(method);
        f.tokens_in = 9;
        f.elapsed = std::chrono::nanoseconds(2'999'999);
        f.finished = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
        return f;
    };
    auto rerank = kavo::embedderd::rpc::build_usage_entry(facts("rerank"), success_response(1, RpcResult{"[]", 4}));
    EXPECT_EQ(rerank.embeddings_processed, 4u);
    EXPECT_EQ(rerank.tokens_out, 0u);
    EXPECT_EQ(rerank.duration_ms, 2u);
    EXPECT_EQ(rerank.ts_ms, static_cast<unsigned __int128>(1'000'000));
    EXPECT_EQ(rerank.tokens_in, 9u);
    EXPECT_EQ(rerank.status, "ok");

    // For embed the item count fills both tokens_out and embeddings_processed, whereas rerank
    // above leaves tokens_out at 0.
    auto embed = kavo::embedderd::rpc::build_usage_entry(facts("embed"), success_response(1, RpcResult{"{}", 3}));
    EXPECT_EQ(embed.tokens_out, 3u);
    EXPECT_EQ(embed.embeddings_processed, 3u);

    // An error response carries no result items, so tokens_out is 0 even for embed.
    auto failed = kavo::embedderd::rpc::build_usage_entry(
        facts("embed"), kavo::jsonrpc_wire::error_response(1, -32001, "Embedder not available for SmallFp32"));
    EXPECT_EQ(failed.tokens_out, 0u);
    EXPECT_EQ(failed.status, "err");

    // A time before the epoch is recorded as 0. The field is unsigned, so converting -5 seconds
    // directly would wrap to a huge number.
    auto before_epoch = facts("info");
    before_epoch.finished = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
    EXPECT_EQ(kavo::embedderd::rpc::build_usage_entry(before_epoch, success_response(1, RpcResult{"{}", 0})).ts_ms, 0u);
}

}  // namespace
