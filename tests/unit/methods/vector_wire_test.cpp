// The wire forms of vectors and hits.
#include <gtest/gtest.h>

#include <limits>

#include "kavo_embedderd/methods/vector_wire.hpp"

using namespace kavo::embedderd::methods;

namespace {
const float NaN = std::numeric_limits<float>::quiet_NaN();
const float Inf = std::numeric_limits<float>::infinity();
}  // namespace

TEST(Int8Encoding, TableOfVectors) {
    struct Case {
        std::vector<float> in;
        std::string json;
    };
    const std::vector<Case> cases = {
        // max |x| 0.5: factor 254, so 0.25 lands on 63.5 and rounds away from zero
        {{0.5f, -0.5f, 0.25f, -0.25f, 0.0f}, R"({"precision":"int8","scale":0.5,"values":[127,-127,64,-64,0]})"},
        {{0.0f, 0.0f, -0.0f}, R"({"precision":"int8","scale":1.000000013351432e-10,"values":[0,0,0]})"},
        {{}, R"({"precision":"int8","scale":1.000000013351432e-10,"values":[]})"},
        // NaN is ignored for the scale and encodes as 0
        {{NaN, 2.0f, -1.0f}, R"({"precision":"int8","scale":2.0,"values":[0,127,-64]})"},
        // halves: 2.5 -> 3 and -2.5 -> -3 (factor 127/127 = 1)
        {{127.0f, 2.5f, -2.5f, 0.5f}, R"({"precision":"int8","scale":127.0,"values":[127,3,-3,1]})"},
        // an infinite element gives an infinite scale, written as null, and zeros
        {{Inf, 1.0f}, R"({"precision":"int8","scale":null,"values":[0,0]})"},
        {{0.1f}, R"({"precision":"int8","scale":0.10000000149011612,"values":[127]})"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_int8_embedding(out, c.in);
        EXPECT_EQ(out, c.json);
    }
}

TEST(FullPrecisionEncoding, ShortestRoundTripOfTheWidenedValue) {
    std::string out;
    append_full_precision_embedding(out, std::vector<float>{0.1f, 1.0f, -2.5f, NaN, -Inf, 1e-10f, 3e20f, -0.0f});
    EXPECT_EQ(
        out,
        R"({"precision":"fp16","values":[0.10000000149011612,1.0,-2.5,null,null,1.000000013351432e-10,3.000000060122632e20,-0.0]})");
    out.clear();
    append_full_precision_embedding(out, std::vector<float>{});
    EXPECT_EQ(out, R"({"precision":"fp16","values":[]})");
}

TEST(HitEncoding, IdMetadataScoreInNameOrder) {
    std::string out;
    append_hit(out, {"doc \"1\"", 2.5f, std::nullopt});
    EXPECT_EQ(out, R"({"id":"doc \"1\"","score":2.5})");
    out.clear();
    append_hit(out, {"a", NaN, nlohmann::json{{"k", 1}}});
    EXPECT_EQ(out, R"({"id":"a","metadata":{"k":1},"score":null})");
}
