// How the routes read a client's body: the bounds every body shares.
#include <cstddef>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavo_embedder_lib/rpc/body_value.hpp"
#include "kavo_embedderd/openai/request_body.hpp"

namespace {

namespace openai = kavo_embedderd::openai;

std::string repeated(std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(RequestBody, RefusesBodiesPastTheBoundsEveryBodyShares) {
    // A nest at the depth bound, and lists whose values would take far more
    // memory than the bound allows for their size.
    const std::string deep = repeated("[", 200) + repeated("]", 200);
    const std::string empty_objects = "[" + repeated("{},", 400000) + "{}]";
    const std::string empty_arrays = R"({"input":[)" + repeated("[],", 400000) + "[]]}";
    struct Case {
        std::string body;
        std::string message;  // the start of the answer's message
    };
    const Case cases[] = {
        {deep, "the body is refused: recursion limit exceeded at line 1 column 128"},
        {empty_objects, "the body is refused: values take too much memory for a body of this size"},
        {empty_arrays, "the body is refused: values take too much memory for a body of this size"},
        {"{", "the body is not valid JSON: EOF while parsing an object at line 1 column 1"},
        {R"({"a":1} {})", "the body is not valid JSON: trailing characters at line 1 column 9"},
        {R"({"a":"\ud800"})", "the body is not valid JSON: unexpected end of hex escape"},
        {"[1]", "the body must be a JSON object, got sequence"},
    };
    for (const Case& c : cases) {
        auto parsed = openai::parse_body(c.body);
        ASSERT_FALSE(parsed.has_value()) << c.message;
        EXPECT_EQ(parsed.error().status, 400u);
        EXPECT_EQ(parsed.error().message.substr(0, c.message.size()), c.message);
    }

    // Just inside the bounds: the deepest nest allowed, and as many values as
    // an ordinary request of this size holds.
    const std::string deepest = "{\"a\":" + repeated("[", 126) + repeated("]", 126) + "}";
    EXPECT_TRUE(openai::parse_body(deepest).has_value());
    const std::string texts = R"({"input":[)" + repeated(R"("a text of a few words",)", 100000) + R"("x"]})";
    auto many = openai::parse_body(texts);
    ASSERT_TRUE(many.has_value()) << many.error().message;
    EXPECT_EQ((*many)["input"].size(), 100001u);
}

TEST(RequestBody, BoundsAreThoseOfJsonRpcBodies) {
    namespace rpc = kavo_embedder_lib::rpc;
    EXPECT_EQ(rpc::kept_value_bytes_limit(0), rpc::KEPT_BYTES_FLOOR);
    EXPECT_EQ(rpc::kept_value_bytes_limit(1000), 2000 + rpc::KEPT_BYTES_FLOOR);
    const auto grammar = rpc::parse_body_value("[1,]");
    ASSERT_FALSE(grammar.has_value());
    EXPECT_FALSE(grammar.error().over_bounds);
    EXPECT_EQ(grammar.error().description, "trailing comma at line 1 column 4");
    const auto bound = rpc::parse_body_value(repeated("[", 128));
    ASSERT_FALSE(bound.has_value());
    EXPECT_TRUE(bound.error().over_bounds);
    auto value = rpc::parse_body_value(R"( {"b":[1,-2,0.5,"x",null,true],"a":{}} )");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, nlohmann::json::parse(R"({"a":{},"b":[1,-2,0.5,"x",null,true]})"));
}

}  // namespace
