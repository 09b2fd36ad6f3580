// kavo::Error's report: the message, then its causes.
#include <gtest/gtest.h>

#include "common/result.hpp"

// A single cause is listed without a number; two or more are numbered from 0, outermost first.
TEST(ErrorReport, CausesAreListedBelowTheMessage) {
    EXPECT_EQ(kavo::Error("boom").report(), "Error: boom\n");
    EXPECT_EQ(kavo::Error("Failed to bind 127.0.0.1:8092").with_cause("Address already in use (os error 98)").report(),
              "Error: Failed to bind 127.0.0.1:8092\n\nCaused by:\n    Address already in use (os error 98)\n");
    // context puts a new message on top, so `inner` moves down to become cause 0 above `root`.
    auto nested = kavo::Error("inner").with_cause("root").context("outer");
    EXPECT_EQ(nested.message(), "outer");
    EXPECT_EQ(nested.report(), "Error: outer\n\nCaused by:\n    0: inner\n    1: root\n");
}
