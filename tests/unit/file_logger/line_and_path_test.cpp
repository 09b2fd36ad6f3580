/*
 * Pins down the text format of a log line, the mapping from a source name to a directory and a
 * dated file, and the debug text of logger errors. The functions are called directly, with no
 * logger or writer thread involved. The expected strings are exact, so a change in separators,
 * escaping or file names shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_logger/line_format.hpp"
#include "file_logger/source_path.hpp"
#include "test_support.hpp"

namespace kavo::file_logger {
namespace {

TEST(LineFormat, FiveTabSeparatedFieldsWithEscapedMessage) {
    // An empty tag list is written as "-", so the line keeps its five fields. The "\r\n" in the
    // message becomes a single [BR], and the tab becomes a space because tabs separate the fields.
    EXPECT_EQ(format_line(1700000000, 30, {}, std::string("x\r\ny\nz\tw")), "1700000000\t0\t30\t-\tx[BR]y[BR]z w\n");

    struct Case {
        std::string message;
        std::string escaped;
    };
    // Only "\r\n" in that order counts as one break. "\n\r" gives two, and "\r\n\r\n" gives two as
    // well, one for each pair.
    const std::vector<Case> cases = {
        {"", ""},
        {"plain", "plain"},
        {"a\rb", "a[BR]b"},
        {"a\n\rb", "a[BR][BR]b"},
        {"\r\n\r\n", "[BR][BR]"},
        {"end\r", "end[BR]"},
        {"\t\t", "  "},
    };
    for (const Case& c : cases) {
        std::string out;
        append_escaped_message(out, c.message);
        EXPECT_EQ(out, c.escaped) << "for " << ::testing::PrintToString(c.message);
    }
}

TEST(LineFormat, TagsLoseWhiteSpaceAndCommas) {
    const std::vector<std::string> tags = {"kavo embedderd", "us,age\t"};
    // A comma joins the tags and a tab ends the field, so neither may survive inside a tag:
    // "us,age\t" becomes "usage".
    EXPECT_EQ(format_line(7, 254, tags, "m"), "7\t0\t254\tkavoembedderd,usage\tm\n");
}

TEST(SourcePath, OneToThreePartsBecomeDirectoryLevels) {
    EXPECT_EQ(source_directory("alpha").value(), "alpha");
    EXPECT_EQ(source_directory("alpha.beta").value(), "alpha/beta");
    EXPECT_EQ(source_directory("alpha.beta.gamma").value(), "alpha/beta/gamma");
    // Only dots split a source into levels; the double colon stays part of the directory name.
    EXPECT_EQ(source_directory("kavo_embedder_lib::proc_client").value(), "kavo_embedder_lib::proc_client");

    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(logtest::DEC14));
    EXPECT_EQ(record_path("/logs", "a.b", t).value(), "/logs/a/b/12-14.log");
    // A trailing slash on the log directory must not lead to a doubled slash in the result.
    EXPECT_EQ(record_path("/logs/", "a", t).value(), "/logs/a/12-14.log");
    // 2027-01-05 00:00:00 UTC: month and day keep two digits.
    EXPECT_EQ(day_file_name(std::chrono::system_clock::time_point(std::chrono::seconds(1799107200))), "01-05.log");
    // The number goes after the complete name, so rotated files no longer end in ".log".
    EXPECT_EQ(rotated_path("/logs/a/12-14.log", 8), "/logs/a/12-14.log.8");
}

TEST(SourcePath, SourcesThatCouldLeaveTheDirectoryOrAreMalformedAreRefused) {
    // The entry with the NUL byte needs its explicit length 3. Built from the bare literal it
    // would end at the NUL and become "a", which is a valid source.
    const std::vector<std::string> refused = {
        "", ".", "..", "a..b", ".a", "a.", "a/b", "a\\b", "../etc", "a.b.c.d", "..a", std::string("a\0b", 3), "/abs",
    };
    for (const std::string& src : refused) {
        EXPECT_FALSE(source_directory(src).has_value()) << ::testing::PrintToString(src);
    }
    // Four well-formed parts have an error of their own, distinct from the one for forbidden
    // characters.
    EXPECT_TRUE(source_directory("a.b.c.d").error().is<SrcTooDeep>());
    EXPECT_TRUE(source_directory("a/b").error().is<InvalidSrc>());
}

TEST(LoggerError, DebugFormNamesTheVariantAndItsFields) {
    EXPECT_EQ(LoggerError(AlreadyShutdown{}).debug(), "AlreadyShutdown");
    EXPECT_EQ(LoggerError(SrcTooDeep{"a.b.c.d", 4}).debug(), "SrcTooDeep { src: \"a.b.c.d\", parts: 4 }");
    EXPECT_EQ(LoggerError(MessageTooLarge{2049, 2048}).debug(), "MessageTooLarge { len: 2049, limit: 2048 }");
    // Code 11 has this message on Linux; the text comes from the system category, so it depends on
    // the platform.
    EXPECT_EQ(LoggerError(Io{std::error_code(11, std::system_category())}).debug(),
              "Io(Os { code: 11, message: \"Resource temporarily unavailable\" })");
}

}  // namespace
}  // namespace kavo::file_logger
