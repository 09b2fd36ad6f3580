// The shared UTF-8 rules: every reader of text in the daemon (environment,
// request strings, peer answers, curl output, log filters, the tokenizer) goes
// through these, so the cases pin the Unicode boundaries and each lossy form.
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/json_errors.hpp"
#include "common/json_write.hpp"
#include "common/utf8.hpp"

namespace {

namespace utf8 = kavo::utf8;

// A macro, not a constant, so that it joins with neighbouring string literals in the table.
#define FFFD "\xEF\xBF\xBD"

struct ByteCase {
    const char* why;
    std::string bytes;
    // `incomplete` means the text ended inside a sequence that more bytes could still finish;
    // `invalid` gives the length of the faulty part, counted up to the byte that broke it.
    std::optional<std::string> error;  // first_error; none when well-formed
    std::string lossy;                 // one U+FFFD per maximal ill-formed subpart
    // Differs from lossy when a cut-off sequence has several good bytes: E2 82 at the end gives
    // one replacement there and two here.
    std::string json;                  // append_string: one U+FFFD per ill-formed byte, quotes stripped
};

// The valid rows sit on the edges of the allowed ranges and the others just outside them. In ED A0
// 80, A0 may not follow ED, so the fault is ED alone and the two bytes after it are faults of
// their own, three replacements in all. Some literals are split because a letter such as A or b
// would be read as part of the hex escape before it.
const ByteCase BYTE_CASES[] = {
    {"empty", "", std::nullopt, "", ""},
    {"ASCII, Latin, emoji", "plain \xC3\xA9 \xF0\x9F\x98\x80", std::nullopt, "plain \xC3\xA9 \xF0\x9F\x98\x80",
     "plain \xC3\xA9 \xF0\x9F\x98\x80"},
    {"U+0080 and U+07FF, the two-byte range", "\xC2\x80\xDF\xBF", std::nullopt, "\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},
    {"U+0800 and U+D7FF, either side of E0's and ED's limits", "\xE0\xA0\x80\xED\x9F\xBF", std::nullopt,
     "\xE0\xA0\x80\xED\x9F\xBF", "\xE0\xA0\x80\xED\x9F\xBF"},
    {"U+E000 and U+FFFF", "\xEE\x80\x80\xEF\xBF\xBF", std::nullopt, "\xEE\x80\x80\xEF\xBF\xBF",
     "\xEE\x80\x80\xEF\xBF\xBF"},
    {"U+10000 and U+10FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", std::nullopt, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
     "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    {"a byte that starts nothing", "ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2", "ab" FFFD, "ab" FFFD},
    {"a lone continuation byte", "\x80x", "invalid utf-8 sequence of 1 bytes from index 0", FFFD "x", FFFD "x"},
    {"cut off by the end", "a\xE2\x82", "incomplete utf-8 byte sequence from index 1", "a" FFFD, "a" FFFD FFFD},
    {"cut off by the next character",
     "\xE2\x82"
     "A",
     "invalid utf-8 sequence of 2 bytes from index 0", FFFD "A", FFFD FFFD "A"},
    {"a four-byte start missing its last byte", "\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0",
     FFFD "x", FFFD FFFD FFFD "x"},
    {"a UTF-16 surrogate", "\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0", FFFD FFFD FFFD,
     FFFD FFFD FFFD},
    {"an overlong two-byte NUL", "\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0", FFFD FFFD, FFFD FFFD},
    {"an overlong three-byte form", "\xE0\x80\xA0", "invalid utf-8 sequence of 1 bytes from index 0", FFFD FFFD FFFD,
     FFFD FFFD FFFD},
    {"an overlong four-byte form", "\xF0\x8F\xBF\xBF", "invalid utf-8 sequence of 1 bytes from index 0",
     FFFD FFFD FFFD FFFD, FFFD FFFD FFFD FFFD},
    {"above U+10FFFF", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", FFFD FFFD FFFD FFFD,
     FFFD FFFD FFFD FFFD},
    {"a lead byte beyond F4", "\xF5\x80", "invalid utf-8 sequence of 1 bytes from index 0", FFFD FFFD, FFFD FFFD},
    {"the first of several faults is reported",
     "a\xFF\xE2\x82"
     "b\xE2\x82",
     "invalid utf-8 sequence of 1 bytes from index 1", "a" FFFD FFFD "b" FFFD, "a" FFFD FFFD FFFD "b" FFFD FFFD},
};

// One table drives validity, the first error and both replacement styles, so the functions cannot
// drift apart on what counts as ill-formed.
TEST(Utf8, WellFormednessErrorsAndBothLossyForms) {
    for (const auto& c : BYTE_CASES) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(utf8::is_valid(c.bytes), !c.error.has_value());
        EXPECT_EQ(utf8::first_error(c.bytes), c.error);
        EXPECT_EQ(utf8::lossy(c.bytes), c.lossy);
        std::string json;
        kavo::json::append_string(json, c.bytes);
        EXPECT_EQ(json, "\"" + c.json + "\"");
    }
}

// The cases are the first and last code point of each encoded length, where a wrong comparison
// would pick one byte too many or too few.
TEST(Utf8, EncodingAndDecodingMeetAtEveryLengthBoundary) {
    struct Case {
        char32_t c;
        // A std::string because the NUL case needs a counted length; a plain literal would end at
        // the NUL and be empty.
        std::string bytes;
    } cases[] = {
        {0x00, std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.c));
        std::string out;
        utf8::append(out, c.c);
        EXPECT_EQ(out, c.bytes);
        // The letters on both sides show that each function stops at the character's own edges.
        // For U+0800 decoding starts at 1 and must leave i at 4, and prev_start from 4 must return
        // to 1.
        const std::string text = "a" + c.bytes + "b";
        std::size_t i = 1;
        EXPECT_EQ(utf8::decode(text, i), c.c);
        EXPECT_EQ(i, 1 + c.bytes.size());
        EXPECT_EQ(utf8::lead_length(static_cast<unsigned char>(text[1])), c.bytes.size());
        EXPECT_EQ(utf8::sequence_length(text, 1), c.bytes.size());
        EXPECT_EQ(utf8::prev_start(text, 1 + c.bytes.size()), 1u);
        EXPECT_EQ(utf8::char_count(text), 3u);
    }
}

// E2 82 is cut off by C3, and each of its bytes becomes a replacement of its own, whereas lossy
// would merge them into one. C3 A9 after them must still decode as U+00E9, so a fault may not
// swallow the bytes that follow.
TEST(Utf8, DecodingAnyBytesReadsEachBadByteAsOneReplacement) {
    const std::string text = "\xFF \xE2\x82\xC3\xA9";
    std::u32string got;
    // The loop has no step of its own: decoding moves i forward, by one byte for a bad one.
    for (std::size_t i = 0; i < text.size();) got.push_back(utf8::decode_or_replacement(text, i));
    EXPECT_EQ(got, U"\uFFFD \uFFFD\uFFFD\u00E9");
}

// The first list names each accepted code point singly, so a range that is one too short fails on
// the exact value, which the message prints in hex.
TEST(Utf8, WhiteSpaceIsTheUnicodePropertyAndNothingNearIt) {
    for (char32_t c :
         {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
          0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
        EXPECT_TRUE(utf8::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    // Neighbours of each range, the zero-width characters, and U+180E, which
    // stopped being white space in Unicode 6.3.
    for (char32_t c :
         {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,   0xA1,   0x167F, 0x1681, 0x180E, 0x1FFF,
          0x200B, 0x200C, 0x200D, 0x2027, 0x202A, 0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD})
        EXPECT_FALSE(utf8::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Utf8, TrimmingStopsAtTheFirstCharacterThatIsNotWhiteSpace) {
    struct Case {
        const char* why;
        // The expected results of trimming both sides, only the start and only the end. Trimming
        // has to work on whole characters: the emoji F0 9F 98 A0 ends in a byte that equals the
        // number of the no-break space U+00A0, and taking that byte alone for a space would cut
        // the character apart.
        std::string_view in, both, start, end;
    } cases[] = {
        {"empty", "", "", "", ""},
        {"only white space", " \t\n\xE3\x80\x80", "", "", ""},
        {"several-byte spaces on both sides", "\xE3\x80\x80\xC2\xA0 a b \xE2\x80\xA9\xC2\x85", "a b",
         "a b \xE2\x80\xA9\xC2\x85", "\xE3\x80\x80\xC2\xA0 a b"},
        {"zero-width spaces stay", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B",
         "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
        {"a character ending in a space-like byte stays", "\xF0\x9F\x98\xA0 ", "\xF0\x9F\x98\xA0", "\xF0\x9F\x98\xA0 ",
         "\xF0\x9F\x98\xA0"},
        {"an ill-formed byte is not white space", " \xFF \xE2", "\xFF \xE2", "\xFF \xE2", " \xFF \xE2"},
    };
    // All three functions run on every row, so a one-sided trim that touches the other side is
    // caught as well.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(utf8::trim_white_space(c.in), c.both);
        EXPECT_EQ(utf8::trim_white_space_start(c.in), c.start);
        EXPECT_EQ(utf8::trim_white_space_end(c.in), c.end);
    }
}

// The second argument is the number of bytes before the position, so offset 0 gives column 0 while
// lines start at 1.
TEST(JsonPosition, LinesFromOneAndColumnsInBytesSinceTheLastLineFeed) {
    EXPECT_EQ(kavo::json::at_line_column("", 0), " at line 1 column 0");
    EXPECT_EQ(kavo::json::at_line_column("{\"a\":", 5), " at line 1 column 5");
    // Three bytes follow the line feed, a space and the two bytes of U+00E9, so the column is 3
    // although only two characters are there.
    EXPECT_EQ(kavo::json::at_line_column("[1,\n \xC3\xA9", 7), " at line 2 column 3");
    EXPECT_EQ(kavo::json::at_line_column("\n\n", 2), " at line 3 column 0");
    EXPECT_EQ(kavo::json::at_line_column("ab", 9), " at line 1 column 2");  // clamped to the text
}

}  // namespace
