// The daemon's JSON text: numbers, escaping and key order.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_write.hpp"

// The cases pin where the notation changes: 1e-5 and 1e15 are written out, 1e-6 and 1e16 use an
// exponent. A float widened to double shows the digits of the double, and infinity and NaN become
// null because JSON has no number for them.
TEST(JsonNumbers, ShortestRoundTripWithWholeValuesKeepingTheirPoint) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {1.5, "1.5"},
        {2.0, "2.0"},
        {-3.0, "-3.0"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {static_cast<double>(1e-10f), "1.000000013351432e-10"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {1e16, "1e16"},
        {1e15, "1000000000000000.0"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        kavo::json::append_f64(out, c.v);
        EXPECT_EQ(out, c.text);
        // The text must parse back to the very same double; null is not a number to parse.
        if (std::isfinite(c.v)) {
            EXPECT_EQ(std::stod(out), c.v) << out;
        }
    }
}

// ordered_json keeps insertion order while plain json sorts its keys, and dump must follow
// whichever it is given.
TEST(JsonText, StringsAreEscapedAndObjectsKeepTheirOrder) {
    nlohmann::ordered_json o;
    o["z"] = "a\"b\\\n\x01";
    o["a"] = 1.0;
    o["m"] = nlohmann::json::array({1, -2, true, nullptr});
    EXPECT_EQ(kavo::json::dump(o), R"({"z":"a\"b\\\n\u0001","a":1.0,"m":[1,-2,true,null]})");
    nlohmann::json sorted;
    sorted["z"] = 1;
    sorted["a"] = 2;
    EXPECT_EQ(kavo::json::dump(sorted), R"({"a":2,"z":1})");
    std::string bad;
    // The byte FF is not valid UTF-8 and comes out as U+FFFD, so the output stays valid.
    kavo::json::append_string(bad, std::string("x\xFFy"));
    EXPECT_EQ(bad, "\"x\xEF\xBF\xBDy\"");
}
