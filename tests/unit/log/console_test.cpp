/*
 * Renders fixed events at one fixed time with format_console_line and compares whole lines, final
 * newline included, first plain and then with colour codes.
 */
#include "log/console.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kavo::log {
namespace {

// Microseconds since the epoch. The trailing 123 shows that the fraction keeps six digits, as
// .000123.
const auto TIME = std::chrono::system_clock::time_point(std::chrono::microseconds(1797249600000123LL));

TEST(ConsoleFormat, StandardFullLineWithoutColour) {
    // The flag set on "path" makes its value quoted and escaped; "count" is written bare.
    const std::vector<Field> fields = {
        {MESSAGE_FIELD, "Failed to insert: boom", false}, {"count", "3", false}, {"path", "a \"b\"\n", true}};
    // Levels are padded to five characters, hence two spaces before WARN and one before ERROR.
    EXPECT_EQ(format_console_line(Event{Level::Warn, "k::p", "k::p", fields}, TIME, false),
              "2026-12-14T12:00:00.000123Z  WARN k::p: Failed to insert: boom count=3 path=\"a \\\"b\\\"\\n\"\n");

    const std::vector<Field> only_fields = {{"count", "3", false}};
    EXPECT_EQ(format_console_line(Event{Level::Error, "t", "t", only_fields}, TIME, false),
              "2026-12-14T12:00:00.000123Z ERROR t: count=3\n");
    // Records of the plain facade show their own target.
    const std::vector<Field> bridged = {{MESSAGE_FIELD, "hi", false}};
    EXPECT_EQ(format_console_line(Event{Level::Info, "log", "plain::module", bridged}, TIME, false),
              "2026-12-14T12:00:00.000123Z  INFO plain::module: hi\n");
}

TEST(ConsoleFormat, ColourWrapsTimestampLevelAndTarget) {
    const std::vector<Field> fields = {{MESSAGE_FIELD, "m", false}};
    const std::string line = format_console_line(Event{Level::Error, "t", "t", fields}, TIME, true);
    EXPECT_EQ(line, "\x1b[2m2026-12-14T12:00:00.000123Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mt:\x1b[0m m\n");
}

}  // namespace
}  // namespace kavo::log
