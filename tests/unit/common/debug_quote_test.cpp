// Values quoted for diagnostics, as the configuration's warnings show them.
#include <gtest/gtest.h>

#include "common/debug_quote.hpp"

TEST(DebugQuoted, QuotesAndEscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(kavo::debug_quoted("localhost"), "\"localhost\"");
    EXPECT_EQ(kavo::debug_quoted("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
}
