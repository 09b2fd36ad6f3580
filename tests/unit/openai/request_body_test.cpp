// How the routes read a client's body: the bounds every body shares, and the
// error object when reading or answering fails, memory running out included.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/types.hpp"
#include "kavo_embedder_lib/jsonrpc_wire/body_value.hpp"
#include "kavo_embedderd/openai/request_body.hpp"
#include "kavo_embedderd/openai/routes.hpp"

namespace {

// Allocations of at least this many bytes fail while a test arms it.
std::atomic<std::size_t> fail_allocations_from{std::numeric_limits<std::size_t>::max()};

}  // namespace

// The replacements pair malloc with free; GCC, seeing both inlined into the
// standard containers, takes them for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    if (n >= fail_allocations_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace openai = kavo::embedderd::openai;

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
    namespace wire = kavo::jsonrpc_wire;
    EXPECT_EQ(wire::kept_value_bytes_limit(0), wire::KEPT_BYTES_FLOOR);
    EXPECT_EQ(wire::kept_value_bytes_limit(1000), 2000 + wire::KEPT_BYTES_FLOOR);
    const auto grammar = wire::parse_body_value("[1,]");
    ASSERT_FALSE(grammar.has_value());
    EXPECT_FALSE(grammar.error().over_bounds);
    EXPECT_EQ(grammar.error().description, "trailing comma at line 1 column 4");
    const auto bound = wire::parse_body_value(repeated("[", 128));
    ASSERT_FALSE(bound.has_value());
    EXPECT_TRUE(bound.error().over_bounds);
    // The quick count that decides where a body is parsed never falls short
    // of the values in it.
    EXPECT_EQ(wire::values_at_most("[{},{},{}]"), 4u);                     // 4 values
    EXPECT_EQ(wire::values_at_most(R"({"a":[1,2],"b":{"c":null}})"), 7u);  // 6: commas between members count too
    EXPECT_EQ(wire::values_at_most(R"(["a,b:[c"])"), 5u);                  // 2
    auto value = wire::parse_body_value(R"( {"b":[1,-2,0.5,"x",null,true],"a":{}} )");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, nlohmann::json::parse(R"({"a":{},"b":[1,-2,0.5,"x",null,true]})"));
}

// Memory running out in a route's work still gives the route's error object.
TEST(RequestBody, AnAllocationFailureAnswersWithTheErrorObject) {
    const openai::Routes routes(nullptr, nullptr, nullptr, nullptr);
    const std::string big = R"({"model":"bge-small-en-v1.5","input":")" + std::string(4 << 20, 'a') + R"("})";
    for (const auto& handler : {routes.embeddings(), routes.rerank()}) {
        kavo::http::Request req;
        req.method = kavo::http::Method::Post;
        req.body = big;
        auto step = handler(req, "::1");
        ASSERT_TRUE(std::holds_alternative<kavo::embedderd::serving::PoolWork>(step));
        kavo::http::Response answer;
        kavo::http::Responder later([&answer](kavo::http::Response r) { answer = std::move(r); }, {});
        kavo::embedderd::serving::PendingReply reply(std::move(later),
                                                     kavo::embedderd::metrics::RequestMeter(nullptr, {}));
        // The 4 MiB text the parser builds cannot be had.
        fail_allocations_from = std::size_t{1} << 20;
        EXPECT_NO_THROW(std::get<kavo::embedderd::serving::PoolWork>(step)(std::move(reply)));
        fail_allocations_from = std::numeric_limits<std::size_t>::max();
        EXPECT_EQ(answer.status, 500u);
        EXPECT_EQ(answer.content_type, "application/json");
        const auto body = nlohmann::json::parse(answer.body);
        EXPECT_EQ(body["error"]["type"], "server_error");
        EXPECT_EQ(body["error"]["message"], "internal error: out of memory");
    }
}

}  // namespace
