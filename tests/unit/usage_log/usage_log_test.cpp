/*
 * Checks how a usage record is built, written as JSON and forwarded. `build_usage_entry` turns the
 * facts of a call and its response into an entry, `to_json` writes the entry as compact text, and
 * `emit` hands that text to a `ProcClient`. The forwarding tests pass a recording client in its
 * place and compare what it received with `to_json` of the same entry. The word counter `ws_count`
 * is tested on its own, with JSON values as input.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavo_embedderd/rpc/usage_record.hpp"
#include "kavo_embedderd/usage_log/usage_log.hpp"

namespace {

using kavo::embedderd::usage_log::emit;
using kavo::embedderd::usage_log::to_json;
using kavo::embedderd::usage_log::UsageLogEntry;
using kavo::embedderd::usage_log::ws_count;
using kavo::proc_client::ProcClient;

// A valid baseline; each call returns a fresh entry, so a test can change fields without affecting
// others.
UsageLogEntry example() {
    UsageLogEntry e;
    e.ts_ms = 1000000;
    e.src_ipv6 = "127.0.0.1";
    e.method = "embed";
    e.tokens_in = 3;
    e.tokens_out = 1;
    e.embeddings_processed = 1;
    e.duration_ms = 12;
    e.status = "ok";
    return e;
}

TEST(UsageRecordJson, EightMembersInOrderCompact) {
    EXPECT_EQ(to_json(example()),
              R"({"ts_ms":1000000,"src_ipv6":"127.0.0.1","method":"embed","tokens_in":3,"tokens_out":1,)"
              R"("embeddings_processed":1,"duration_ms":12,"status":"ok"})");
}

TEST(UsageRecordJson, WideTimestampIsAPlainIntegerAndTextsAreEscaped) {
    UsageLogEntry e = example();
    // 2^64 * 5 + 7 is 92233720368547758087, the digits expected below. The cast has to come before
    // the shift, as shifting a plain int by 64 is undefined.
    e.ts_ms = (static_cast<unsigned __int128>(1) << 64) * 5 + 7;  // beyond 64 bits
    e.src_ipv6 = "::1\"";
    e.method = "fo\\o\n";
    e.tokens_in = 18446744073709551615ull;
    e.status = "err";
    auto text = to_json(e);
    EXPECT_TRUE(text.starts_with(R"({"ts_ms":92233720368547758087,"src_ipv6":"::1\"","method":"fo\\o\n",)"
                                 R"("tokens_in":18446744073709551615,)"))
        << text;
    // `ordered_json` keeps members in the order of the text; plain `json` would sort the keys and
    // hide a wrong order. The timestamp is too wide for the parser's 64-bit integers, so its
    // digits are checked on the text instead.
    auto parsed = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ts_ms", "src_ipv6", "method", "tokens_in", "tokens_out",
                                              "embeddings_processed", "duration_ms", "status"}));
    EXPECT_EQ(parsed["method"], "fo\\o\n");

    // Zero is an edge case for code that produces digits until the value runs out, which would
    // print none.
    e.ts_ms = 0;
    EXPECT_TRUE(to_json(e).starts_with(R"({"ts_ms":0,)"));
}

// Only strings are counted: numbers, null, booleans, arrays and objects give 0, even with text
// inside. Some literals are split because a hex escape swallows the hex digits after it, so a "b"
// right behind \xA0 would become part of it.
TEST(WsCount, CountsWordsBetweenUnicodeWhiteSpace) {
    struct Case {
        nlohmann::json value;
        std::uint64_t words;
    } cases[] = {
        {"", 0},
        {"     ", 0},
        {"  two   words  ", 2},
        {"a\xC2\xA0"
         "b",
         2},  // U+00A0 NO-BREAK SPACE
        {"\xE3\x80\x80"
         "x\xE3\x80\x80"
         "y",
         2},  // U+3000 IDEOGRAPHIC SPACE
        {"a\tb\nc\x0b"
         "d\x0c"
         "e\rf",
         6},
        {"a\xC2\x85"
         "b\xE1\x9A\x80"
         "c\xE2\x80\x8A"
         "d\xE2\x80\xA8"
         "e\xE2\x80\xAF"
         "f\xE2\x81\x9F"
         "g",
         7},
        {"zero\xE2\x80\x8Bwidth", 1},  // U+200B is not white space
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", 2},
        {5, 0},
        {nullptr, 0},
        {true, 0},
        {nlohmann::json::array({"a b"}), 0},
        {nlohmann::json{{"text", "a b c"}}, 0},
    };
    // `dump()` throws on invalid UTF-8, so this table should hold only well-formed strings, or a
    // mismatch would end in an exception instead of a readable message.
    for (const auto& c : cases) EXPECT_EQ(ws_count(c.value), c.words) << c.value.dump();
}

TEST(WsCount, MalformedBytesCountAsLetters) {
    // A JSON value built in code may hold bytes that are not UTF-8.
    EXPECT_EQ(ws_count(nlohmann::json(std::string("\xFF \xE2\x80"))), 2u);
    // Decoded without an overlong check, these three bytes give 0x20 and would split the text into
    // two words.
    EXPECT_EQ(ws_count(nlohmann::json(std::string("a\xE0\x80\xA0"
                                                  "b"))),
              1u);  // overlong U+0020 is no space
}

// Captures what would be forwarded.
class RecordingProc : public ProcClient {
public:
    bool connected() const override { return true; }
    // Stores the call and runs `done` at once on the caller's thread. The vector has no lock, so
    // this serves only code that calls it from the test's own thread.
    void log_async(std::string src, std::string content, std::vector<std::string> tags,
                   std::function<void()> done) override {
        calls.push_back({std::move(src), std::move(content), std::move(tags)});
        if (done) done();
    }
    void log(std::string, std::string, std::vector<std::string>) override { ADD_FAILURE() << "emit must not block"; }

    struct Call {
        std::string src, content;
        std::vector<std::string> tags;
    };
    std::vector<Call> calls;
};

TEST(Emit, ForwardsTheRecordTextInTheBackgroundUnderTheMethodsSource) {
    auto proc = std::make_shared<RecordingProc>();
    UsageLogEntry e = example();
    // `emit` forwards the entry's method as it stands, even one the service does not have; the
    // restriction to known names is applied earlier, in `build_usage_entry`.
    e.method = "foo";
    e.status = "err";
    std::string expected = to_json(e);
    emit(proc, e);
    ASSERT_EQ(proc->calls.size(), 1u);
    EXPECT_EQ(proc->calls[0].src, "kavo_embedderd.usage.foo");
    EXPECT_EQ(proc->calls[0].content, expected);
    EXPECT_EQ(proc->calls[0].tags, (std::vector<std::string>{"kavo_embedderd", "usage"}));
}

// Method names are client text: only the service's own reach the record and
// its forwarding source; any other becomes "unknown".
TEST(UsageRecordMethod, OnlyKnownNamesReachTheForwardedSource) {
    struct Case {
        std::string label, method, recorded;
    };
    // The NUL row passes its length, 8, because without it the string would end at the NUL and be
    // the known name "health".
    const std::vector<Case> cases = {
        {"info", "info", "info"},
        {"health", "health", "health"},
        {"embed", "embed", "embed"},
        {"rerank", "rerank", "rerank"},
        {"unknown name", "foo", "unknown"},
        {"other case", "Info", "unknown"},
        {"trailing space", "embed ", "unknown"},
        {"newline", "embed\nkavo_embedderd.usage.forged", "unknown"},
        {"NUL", std::string("health\0x", 8), "unknown"},
        {"empty", "", "unknown"},
        {"1 MiB", std::string(1u << 20, 'm'), "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        kavo::embedderd::rpc::DispatchFacts facts;
        facts.client = "127.0.0.1";
        facts.method = c.method;
        // Rows with known names get this error response too, which is why "err" is expected
        // throughout.
        const auto response = kavo::jsonrpc_wire::error_response(1, -32601, "Method not found");
        UsageLogEntry entry = kavo::embedderd::rpc::build_usage_entry(facts, response);
        EXPECT_EQ(entry.method, c.recorded);
        EXPECT_EQ(entry.status, "err");

        // A new recorder for each row, so that exactly one call is expected and index 0 belongs to
        // this row.
        auto proc = std::make_shared<RecordingProc>();
        const std::string text = to_json(entry);
        emit(proc, entry);
        ASSERT_EQ(proc->calls.size(), 1u);
        EXPECT_EQ(proc->calls[0].src, "kavo_embedderd.usage." + c.recorded);
        EXPECT_EQ(proc->calls[0].content, text);
        // Shows that the record's size does not follow the client's text: even the 1 MiB name
        // leaves it under 256 bytes.
        EXPECT_LT(text.size(), 256u);
    }
}

}  // namespace
