// How the routes write vectors, hits and errors. Requests against real models
// are covered end to end (tests/e2e/test_openai_routes.py).
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavo_embedderd/openai/api_error.hpp"
#include "kavo_embedderd/openai/embeddings.hpp"
#include "kavo_embedderd/openai/rerank.hpp"

namespace openai = kavo::embedderd::openai;

namespace {

// NaN compares unequal to itself, so EXPECT_EQ cannot check for it; the tests below use
// std::isnan, or look for null in the JSON.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// The parameter is a vector by value so that a braced list can be passed directly. The encoder
// appends to its output, so starting from an empty string leaves just the encoding.
std::string base64_of(std::vector<float> v) {
    std::string out;
    openai::append_base64_f32(out, v);
    return out;
}

TEST(Normalise, ScalesToUnitLengthAndLeavesWhatCannotBeScaled) {
    struct Case {
        const char* why;
        std::vector<float> in;
        std::vector<float> out;
    };
    const Case cases[] = {
        {"3-4-5 triangle", {3.0f, -4.0f}, {0.6f, -0.8f}},
        {"already unit", {0.0f, 1.0f, 0.0f}, {0.0f, 1.0f, 0.0f}},
        {"all zeros have no direction", {0.0f, -0.0f}, {0.0f, -0.0f}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<float> v = c.in;
        // Works in place, hence the copy of the const table row.
        openai::normalise(v);
        // Stops here on a length mismatch, since the loop below indexes both vectors by the same
        // i.
        ASSERT_EQ(v.size(), c.out.size()) << c.why;
        for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], c.out[i]) << c.why << " at " << i;
    }
    // A non-finite element leaves the vector as the graph gave it.
    std::vector<float> with_nan = {1.0f, NaN}, with_inf = {Inf, 2.0f};
    openai::normalise(with_nan);
    openai::normalise(with_inf);
    // The finite neighbour is checked too: dividing by a NaN length would have turned it into NaN.
    EXPECT_EQ(with_nan[0], 1.0f);
    EXPECT_TRUE(std::isnan(with_nan[1]));
    // Infinity equals itself, so whole vectors can be compared here. Dividing by an infinite
    // length would have given NaN and 0.
    EXPECT_EQ(with_inf, (std::vector<float>{Inf, 2.0f}));
    // Large vectors keep unit length to float precision.
    std::vector<float> big(768);
    // Squares of the sine average about one half, so the length before scaling is near 40 *
    // sqrt(384), roughly 784, and far from 1.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::sin(static_cast<float>(i)) * 40.0f;
    openai::normalise(big);
    // Summed in double so that the check adds next to no rounding error of its own.
    double sum = 0;
    for (float x : big) sum += static_cast<double>(x) * x;
    EXPECT_NEAR(sum, 1.0, 1e-6);
}

// Each float is 4 bytes and each base64 group takes 3, so one float gives 8 characters ending in
// "==", two give 12 ending in "=", and three fill 16 with no padding.
TEST(Base64, LittleEndianFloat32WithPadding) {
    EXPECT_EQ(base64_of({}), "");
    EXPECT_EQ(base64_of({1.0f}), "AACAPw==");                       // 00 00 80 3f
    EXPECT_EQ(base64_of({1.0f, -2.0f}), "AACAPwAAAMA=");            // one byte short of a group
    EXPECT_EQ(base64_of({0.1f, -0.0f, 3.5f}), "zczMPQAAAIAAAGBA");  // whole groups, sign of zero kept
}

// Numbers are written as the float widened to double, so 0.6f appears as 0.6000000238418579. JSON
// has no NaN, so that element becomes null and keeps its place in the array.
TEST(EmbeddingsAnswer, ListOfEmbeddingsWithUsage) {
    const std::vector<std::vector<float>> vectors = {{0.6f, -0.8f}, {1.0f, NaN}};
    EXPECT_EQ(openai::embeddings_json("bge-small-en-v1.5", vectors, false, 9),
              R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.6000000238418579,)"
              R"(-0.800000011920929]},{"object":"embedding","index":1,"embedding":[1.0,null]}],)"
              R"("model":"bge-small-en-v1.5","usage":{"prompt_tokens":9,"total_tokens":9}})");
    // Passes only the first vector. Its two floats are 8 bytes, so the embedding becomes a string
    // of 12 characters instead of an array.
    EXPECT_EQ(openai::embeddings_json("m", {vectors.data(), 1}, true, 4),
              R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":"mpkZP83MTL8="}],)"
              R"("model":"m","usage":{"prompt_tokens":4,"total_tokens":4}})");
    // No vectors still gives an empty data array, not a missing member.
    EXPECT_EQ(openai::embeddings_json("m", {}, false, 0),
              R"({"object":"list","data":[],"model":"m","usage":{"prompt_tokens":0,"total_tokens":0}})");
}

// The hits come in the order 2, 1, 0, unlike the documents, so a result that merely counted its
// position would carry the wrong index. The answer keeps the order of the hits.
TEST(RerankAnswer, HitsFindTheirIndexAndDocument) {
    openai::RerankRequest request;
    request.docs = {{"0", "first"}, {"1", "second \"quoted\""}, {"2", "third"}};
    const std::vector<kavo::ml::Hit> hits = {{"2", 2.5f, {}}, {"1", -1.0f, {}}, {"0", NaN, {}}};
    EXPECT_EQ(openai::rerank_json("id-1", request, hits),
              R"({"id":"id-1","model":"bge-reranker-base","results":[{"index":2,"relevance_score":2.5},)"
              R"({"index":1,"relevance_score":-1.0},{"index":0,"relevance_score":null}],)"
              R"("meta":{"api_version":{"version":"1"}}})");
    request.return_documents = true;
    // Starts at the second hit, so the lone result must carry index 1 although it is first in the
    // list. That document's text contains quotes, which must be escaped.
    EXPECT_EQ(openai::rerank_json("x", request, {hits.data() + 1, 1}),
              R"({"id":"x","model":"bge-reranker-base","results":[{"index":1,"relevance_score":-1.0,)"
              R"("document":{"text":"second \"quoted\""}}],"meta":{"api_version":{"version":"1"}}})");
}

// In the 8-4-4-4-12 layout, offset 14 is the first digit of the third group and holds the version.
// Offset 19 starts the fourth group, where the variant bits 10 allow only 8, 9, a or b.
TEST(RerankAnswer, IdsAreFreshVersion4Uuids) {
    const std::string a = openai::random_id(), b = openai::random_id();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

TEST(ApiErrors, ShapeStatusAndRetryAfter) {
    const auto bad = openai::error_response(openai::invalid_request("input must not be \"x\"", "input"));
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(bad.content_type, "application/json");
    EXPECT_EQ(
        bad.body,
        R"({"error":{"message":"input must not be \"x\"","type":"invalid_request_error","param":"input","code":null}})");
    EXPECT_TRUE(bad.headers.empty());

    // The argument is the number of waiting calls and ends up in the message.
    const auto busy = openai::busy(7);
    EXPECT_EQ(busy.status, 503u);
    EXPECT_NE(busy.body.find("7 calls already waiting"), std::string::npos);
    // Matched as one run of text, which also pins the order of the three members.
    EXPECT_NE(busy.body.find(R"("type":"server_error","param":null,"code":"server_busy")"), std::string::npos);
    ASSERT_EQ(busy.headers.size(), 1u);
    EXPECT_EQ(busy.headers[0].first, "Retry-After");

    struct Case {
        kavo::http::BodyStatus body;
        unsigned status;
        // Whether exactly one header is expected; otherwise there must be none.
        bool retry_after;
    };
    for (const Case& c :
         {Case{kavo::http::BodyStatus::TooLarge, 413, false}, Case{kavo::http::BodyStatus::Refused, 503, true},
          Case{kavo::http::BodyStatus::ReadFailed, 400, false}}) {
        const auto read = openai::check_body_read(c.body);
        // error() may be read only when the check failed, so the test stops here if it passed.
        ASSERT_FALSE(read);
        const auto r = openai::error_response(read.error());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.headers.size(), c.retry_after ? 1u : 0u) << c.status;
    }
    EXPECT_TRUE(openai::check_body_read(kavo::http::BodyStatus::Complete));
    EXPECT_EQ(openai::not_ready().status, 503u);
}

}  // namespace
