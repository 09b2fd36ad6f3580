/*
 * Pins the logs.insert payload types in both directions: an input turned into JSON text, and a
 * JSON result decoded into an output or an error message. Expectations compare whole texts, so
 * member order, omitted members and error wording are all part of what is checked.
 */
#include <gtest/gtest.h>

#include "common/json_write.hpp"
#include "kavo_proc_sdk/logs_insert.hpp"

namespace {

using kavo::proc_sdk::LogsInsertInput;
using kavo::proc_sdk::LogsInsertOutput;

TEST(LogsInsertInput, WritesSetMembersInDeclaredOrderAndOmitsUnsetOnes) {
    LogsInsertInput in;
    in.src = "s";
    in.content = "c";
    EXPECT_EQ(kavo::json::dump(in.to_json()), R"({"src":"s","content":"c"})");
    // Empty-looking values still count as set: an empty tags vector is written as [] and false as
    // false. The members are assigned in the reverse of the written order, so the order comes from
    // to_json and not from the caller.
    in.epoch = -3;
    in.tags = std::vector<std::string>{};
    in.error = false;
    in.loglevel = 4;
    in.context_name = "core";
    EXPECT_EQ(kavo::json::dump(in.to_json()),
              R"({"src":"s","content":"c","context_name":"core","loglevel":4,"error":false,"tags":[],"epoch":-3})");
}

TEST(LogsInsertOutput, AcceptsAnyObjectAndChecksLogidWhenPresent) {
    auto decode = [](const char* text) {
        auto r = LogsInsertOutput::from_json(nlohmann::json::parse(text));
        if (!r) return "error: " + r.error().message();
        return r->logid ? std::to_string(*r->logid) : std::string("none");
    };
    EXPECT_EQ(decode(R"({"logid":42})"), "42");
    EXPECT_EQ(decode(R"({"logid":-1,"x":true})"), "-1");
    EXPECT_EQ(decode(R"({"logid":null})"), "none");
    EXPECT_EQ(decode("{}"), "none");
    EXPECT_EQ(decode(R"({"logid":"7"})"), "error: invalid type: string \"7\", expected i64");
    // One more than the largest i64, 9223372036854775807: it must be refused, not wrapped to a
    // negative logid.
    EXPECT_EQ(decode(R"({"logid":9223372036854775808})"),
              "error: invalid value: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(decode("[]"), "error: invalid type: sequence, expected struct LogsInsertOutput");
}

}  // namespace
