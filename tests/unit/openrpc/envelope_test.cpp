/*
 * Checks how JSON-RPC response text is turned into a result or an error, how a request is encoded,
 * and how errors are rendered. The parsing tests feed text through parse_rpc_response, mostly by
 * way of outcome, which folds success and failure into one string. Envelope faults and result
 * decoding faults are both deserialization errors, told apart by the words after the shared
 * prefix. No socket is involved.
 */
#include <gtest/gtest.h>

#include "openrpc/envelope.hpp"

namespace {

using kavo::openrpc::OpenRpcError;
using kavo::openrpc::parse_rpc_response;

// Success becomes "ok:" plus the compact JSON, failure the rendered error, so one string
// comparison covers both the outcome and its content.
std::string outcome(std::string_view text) {
    auto r = parse_rpc_response<nlohmann::json>(text);
    return r ? "ok:" + r->dump() : r.error().render();
}

TEST(ParseRpcResponse, AcceptsAnyResultAndIgnoresUnknownMembers) {
    // The version must be a string, but its value is not compared with "2.0".
    EXPECT_EQ(outcome(R"({"jsonrpc":"1.0","result":{"logid":3},"id":7,"extra":[1,2]})"), R"(ok:{"logid":3})");
    EXPECT_EQ(outcome(" {\"id\":1,\"jsonrpc\":\"2.0\",\"result\":5}\n"), "ok:5");
    // A null error counts as absent, so the empty array is still a success.
    EXPECT_EQ(outcome(R"({"jsonrpc":"2.0","result":[],"error":null,"id":1})"), "ok:[]");
}

TEST(ParseRpcResponse, EnvelopeShapeFailuresNameTheProblem) {
    const std::string prefix = "Deserialization error: Failed to parse response: ";
    struct Case {
        // Only the start is compared, which leaves the exact column and the JSON parser's own
        // wording open.
        std::string text, expected_start;
    } cases[] = {
        {R"({"result":{},"id":1})", prefix + "missing field `jsonrpc` at line 1 column "},
        {R"({"jsonrpc":"2.0","result":{}})", prefix + "missing field `id` at line 1 column "},
        {R"({"jsonrpc":"2.0","result":{},"id":-1})", prefix + "invalid value: integer `-1`, expected u64"},
        {R"({"jsonrpc":"2.0","result":{},"id":1.5})", prefix + "invalid type: floating point `1.5`, expected u64"},
        {R"({"jsonrpc":2,"result":{},"id":1})", prefix + "invalid type: integer `2`, expected a string"},
        {R"({"jsonrpc":"2.0","result":{},"id":1,"id":2})", prefix + "duplicate field `id`"},
        {R"({"jsonrpc":"2.0","error":{"code":1,"code":2,"message":"m"},"id":1})", prefix + "duplicate field `code`"},
        {R"({"jsonrpc":"2.0","error":{"message":"m"},"id":1})", prefix + "missing field `code`"},
        {R"({"jsonrpc":"2.0","error":"boom","id":1})",
         prefix + "invalid type: string \"boom\", expected struct JsonRpcError"},
        {R"({"jsonrpc":"2.0","result":{},"id":1} x)", prefix + "parse error at line 1, column "},
        {"", prefix + "parse error at line 1, column 1"},
        {"[1]", prefix + "invalid type: sequence, expected struct JsonRpcResponse"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(outcome(c.text).starts_with(c.expected_start)) << c.text << " -> " << outcome(c.text);
}

// Duplicate names are refused in the envelope and in its error object, but not deeper. Inside the
// result the last value wins, so {"a":1,"a":2} becomes {"a":2}.
TEST(ParseRpcResponse, RepeatedMembersInsideTheResultAreNotTheEnvelopesConcern) {
    EXPECT_EQ(outcome(R"({"jsonrpc":"2.0","result":{"a":1,"a":2},"id":1})"), R"(ok:{"a":2})");
}

TEST(ParseRpcResponse, ResultThatDoesNotDecodeIsADeserializationError) {
    // A result type with its own from_json; the string it returns on failure ends up at the end of
    // the rendered error.
    struct Strict {
        static std::expected<Strict, std::string> from_json(const nlohmann::json& v) {
            if (!v.is_object()) return std::unexpected("expected a map");
            return Strict{};
        }
    };
    // The envelope itself is valid, so the failure can come only from decoding the 5.
    auto r = parse_rpc_response<Strict>(R"({"jsonrpc":"2.0","result":5,"id":1})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "Deserialization error: Failed to deserialize result: expected a map");
}

TEST(EncodeRequest, KeepsMemberOrderAndEscapesTheMethod) {
    // ordered_json keeps insertion order, z before a, where plain nlohmann::json would sort the
    // keys.
    nlohmann::ordered_json params;
    params["z"] = 1;
    params["a"] = "q\"\n";
    // The id is 2^64 - 1, the largest 64-bit unsigned value; a detour through a signed integer or
    // a double would change its digits.
    EXPECT_EQ(kavo::openrpc::encode_request("m\"x", params, 18446744073709551615ull),
              R"({"jsonrpc":"2.0","method":"m\"x","params":{"z":1,"a":"q\"\n"},"id":18446744073709551615})");
}

TEST(OpenRpcErrorRendering, EveryVariantHasItsPrefix) {
    EXPECT_EQ(OpenRpcError::connection("c").render(), "Connection error: c");
    EXPECT_EQ(OpenRpcError::serialization("s").render(), "Serialization error: s");
    EXPECT_EQ(OpenRpcError::deserialization("d").render(), "Deserialization error: d");
    EXPECT_EQ(OpenRpcError::transport("t").render(), "Transport error: t");
    EXPECT_EQ(OpenRpcError::invalid_response("i").render(), "Invalid response: i");
    // Without data the parenthesised part is left out altogether; with data it holds compact JSON,
    // as the next check shows.
    EXPECT_EQ(OpenRpcError::rpc(-1, "m", std::nullopt).render(), "RPC error -1: m");
    EXPECT_EQ(OpenRpcError::rpc(2, "m", nlohmann::json::parse(R"(["a",{"b":null}])")).render(),
              R"(RPC error 2: m (data: ["a",{"b":null}]))");
}

}  // namespace
