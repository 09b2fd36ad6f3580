/*
 * Feeds literal bodies to parse_request and compares either the parsed members or the exact error
 * text, then checks the bytes that serialize() writes for answers. The refused bodies run through
 * one parameterised test, while accepted forms, id values, nesting and memory use have tests of
 * their own. Several tests join a fixed head, a value under test and a closing brace, so an
 * expected column can be counted from the length of the head. The tests share no state, so their
 * order does not matter.
 */
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/json_write.hpp"
#include "kavo_embedder_lib/jsonrpc_wire/request_reader.hpp"
#include "kavo_embedder_lib/jsonrpc_wire/response_writer.hpp"

namespace {

using kavo::jsonrpc_wire::parse_request;

// One refused body with the message it must produce. Messages are compared as whole strings, so a
// change of wording breaks a case just as a change of position does.
struct ParseFailureCase {
    // May hold control characters or bytes that are not valid UTF-8, so treat it as bytes rather
    // than printable text.
    std::string body;
    // Includes the closing "at line L column C", not just the reason.
    std::string description;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as the struct. Without it a parameter would be printed as a dump of the object's
// bytes.
void PrintTo(const ParseFailureCase& c, std::ostream* os) { *os << c.body; }

class ParseFailure : public testing::TestWithParam<ParseFailureCase> {};

TEST_P(ParseFailure, DescribesProblemAndPosition) {
    const auto& c = GetParam();
    auto parsed = parse_request(c.body);
    // Ends the test when a body is accepted, since error() below has meaning only for a failed
    // parse.
    ASSERT_FALSE(parsed.has_value()) << "accepted: " << c.body;
    EXPECT_EQ(parsed.error().message(), c.description) << "body: " << c.body;
}

// Depth 2 gives "[[]]": the innermost array is empty, so the text nests exactly `depth` levels in
// twice as many bytes.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Input that ends early is reported at its own length: "nul" gives column 3. A missing member is
// reported just before the closing bracket, so {} gives column 1. A repeated member is reported at
// the closing quote of its second key: 17 bytes up to the first comma, 7 for the id, 13 for the
// first method and 8 for the key make 45. Bytes that are not UTF-8 are reported at the closing
// quote of their string. In the last case the head is 35 bytes long, so the 127th bracket, the one
// over the limit, is at column 162.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ParseFailure,
    testing::Values(
        ParseFailureCase{"", "EOF while parsing a value at line 1 column 0"},
        ParseFailureCase{"   ", "EOF while parsing a value at line 1 column 3"},
        ParseFailureCase{"x", "expected value at line 1 column 1"},
        ParseFailureCase{"5", "invalid type: integer `5`, expected struct JsonRpcRequest at line 1 column 1"},
        ParseFailureCase{R"("abc")",
                         R"(invalid type: string "abc", expected struct JsonRpcRequest at line 1 column 5)"},
        ParseFailureCase{"nul", "EOF while parsing a value at line 1 column 3"},
        ParseFailureCase{R"({"jsonrpc":"2.0","method":"health")", "EOF while parsing an object at line 1 column 34"},
        ParseFailureCase{R"({"jsonrpc":"2.0","method":"health"})", "missing field `id` at line 1 column 34"},
        ParseFailureCase{R"({})", "missing field `jsonrpc` at line 1 column 1"},
        ParseFailureCase{R"([{"jsonrpc":"2.0","id":1,"method":"health"}])",
                         "invalid type: map, expected a string at line 1 column 1"},
        ParseFailureCase{R"({"jsonrpc":"2.0","id":1,"method":"a","method":"b"})",
                         "duplicate field `method` at line 1 column 45"},
        ParseFailureCase{R"({"params":1,"jsonrpc":"2.0","id":1,"method":"a","params":2})",
                         "duplicate field `params` at line 1 column 56"},
        ParseFailureCase{R"({"jsonrpc":"2.0","id":1,"method":5})",
                         "invalid type: integer `5`, expected a string at line 1 column 34"},
        ParseFailureCase{R"({"jsonrpc":"2.0","id":1,"method":null})",
                         "invalid type: null, expected a string at line 1 column 37"},
        ParseFailureCase{R"({"jsonrpc":["2.0"],"id":1,"method":"a"})",
                         "invalid type: sequence, expected a string at line 1 column 11"},
        ParseFailureCase{"{\n  \"jsonrpc\": 2.5}",
                         "invalid type: floating point `2.5`, expected a string at line 2 column 16"},
        ParseFailureCase{R"([])",
                         "invalid length 0, expected struct JsonRpcRequest with 4 elements at line 1 column 1"},
        ParseFailureCase{R"(["2.0",5])",
                         "invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 column 8"},
        ParseFailureCase{R"(["2.0",5,"health",null,1])", "trailing characters at line 1 column 24"},
        ParseFailureCase{R"(["2.0",5,"health",null,])", "trailing comma at line 1 column 24"},
        ParseFailureCase{R"(["2.0",5,"health")", "EOF while parsing a list at line 1 column 17"},
        ParseFailureCase{R"(["2.0",5 "health"])", "expected `,` or `]` at line 1 column 10"},
        ParseFailureCase{R"({"jsonrpc":"2.0","id":1,"method":"x",})", "trailing comma at line 1 column 38"},
        ParseFailureCase{R"({"jsonrpc":"2.0" "id":1})", "expected `,` or `}` at line 1 column 18"},
        ParseFailureCase{R"({1:2})", "key must be a string at line 1 column 2"},
        ParseFailureCase{R"({"a" 1})", "expected `:` at line 1 column 6"},
        ParseFailureCase{R"({"a":})", "expected value at line 1 column 6"},
        ParseFailureCase{R"({"jsonrpc":"2.0","id":1,"method":"x"} x)", "trailing characters at line 1 column 39"},
        ParseFailureCase{R"({"jsonrpc":"2.0","id":1,"method":"x"}{})", "trailing characters at line 1 column 38"},
        ParseFailureCase{R"({"jsonrpc":"2.0","id":1,"method":"x)", "EOF while parsing a string at line 1 column 35"},
        ParseFailureCase{R"({"jsonrpc":"2.0","id":01,"method":"x"})", "invalid number at line 1 column 24"},
        ParseFailureCase{R"({"jsonrpc":"2.0","id":-x,"method":"x"})", "invalid number at line 1 column 24"},
        ParseFailureCase{R"({"jsonrpc":"2.0","id":1.,"method":"x"})", "invalid number at line 1 column 25"},
        ParseFailureCase{R"({"jsonrpc":"2.0","id":1e+,"method":"x"})", "invalid number at line 1 column 26"},
        ParseFailureCase{R"({"jsonrpc":"2.0","id":1e999,"method":"x"})", "number out of range at line 1 column 27"},
        ParseFailureCase{R"({"jsonrpc":"2.0","id":"\q","method":"x"})", "invalid escape at line 1 column 25"},
        ParseFailureCase{R"({"jsonrpc":"2.0","id":"\u12G4","method":"x"})", "invalid escape at line 1 column 29"},
        ParseFailureCase{R"({"jsonrpc":"2.0","id":"\ud800","method":"x"})",
                         "unexpected end of hex escape at line 1 column 30"},
        ParseFailureCase{R"({"jsonrpc":"2.0","id":"\udc00","method":"x"})",
                         "lone leading surrogate in hex escape at line 1 column 29"},
        ParseFailureCase{R"({"jsonrpc":"2.0","id":"\ud800\u0041","method":"x"})",
                         "lone leading surrogate in hex escape at line 1 column 35"},
        ParseFailureCase{"{\"jsonrpc\":\"2.0\",\"id\":\"a\x01\",\"method\":\"x\"}",
                         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 25"},
        ParseFailureCase{"{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"x\"}",
                         "invalid unicode code point at line 1 column 25"},
        ParseFailureCase{"{\"jsonrpc\":\"2.0\",\"x\":\"\xed\xa0\x80\",\"method\":\"x\",\"id\":1}",
                         "invalid unicode code point at line 1 column 26"},
        ParseFailureCase{"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        // The request object is one level; its members may nest 126 more.
        ParseFailureCase{R"({"jsonrpc":"2.0","method":"x","id":)" + nested_arrays(127) + "}",
                         "recursion limit exceeded at line 1 column 162"}));

// Repeating an unknown member is no error, unlike repeating `method` or `params`: "extra" appears
// twice here with different types. The version is handed on as written, so "1.0" passes the
// parser.
TEST(ParseRequest, ReadsMembersInAnyOrderAndIgnoresUnknownOnes) {
    // The two literals form one body that starts with a space and ends with a space, tab, carriage
    // return and newline. Whitespace after the object must not count as trailing characters.
    auto parsed = parse_request(
        R"( {"method":"embed","extra":{"deep":[1,2]},"params":{"texts":["a b"]},"id":"r-1","jsonrpc":"1.0","extra":0} )"
        "\t\r\n");
    // The streamed text is evaluated only when the assertion fails, so error() is not touched
    // after a successful parse.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->jsonrpc, "1.0");
    EXPECT_EQ(parsed->method, "embed");
    EXPECT_EQ(parsed->id, "r-1");
    EXPECT_EQ(parsed->params, nlohmann::json::parse(R"({"texts":["a b"]})"));
}

// The array form takes its elements in the order jsonrpc, id, method, params. Three or four are
// accepted; two are refused above with "invalid length 2" and a fifth as trailing characters.
TEST(ParseRequest, ReadsPositionalForms) {
    auto three = parse_request(R"(["2.0",5,"health"])");
    ASSERT_TRUE(three.has_value()) << three.error().message();
    EXPECT_EQ(three->id, 5);
    EXPECT_EQ(three->method, "health");
    // Leaving out the fourth element gives null params rather than an error.
    EXPECT_TRUE(three->params.is_null());

    // The id may itself be an object, and spaces around brackets and commas are skipped.
    auto four = parse_request(R"([ "2.0" , {"k":[null]} , "embed" , [["a"],3] ])");
    ASSERT_TRUE(four.has_value()) << four.error().message();
    EXPECT_EQ(four->id, nlohmann::json::parse(R"({"k":[null]})"));
    EXPECT_EQ(four->params, nlohmann::json::parse(R"([["a"],3])"));
}

// Integers from -2^63 to 2^64-1 stay exact. One step past either end becomes a double, so
// 18446744073709551616 comes back as 1.8446744073709552e19. -0 also becomes a double, which keeps
// its sign. 1e-400 rounds to 0.0, whereas 1e999 is refused above as out of range. Escapes in
// strings are decoded and written back as plain UTF-8 where JSON allows it, and object keys come
// back sorted.
TEST(ParseRequest, KeepsIdValuesExactly) {
    struct Case {
        // Spliced into the body unquoted, so a string id has to bring its own quotes.
        std::string id_text;
        // The text that dump() gives for the parsed id, which can differ from what was sent.
        std::string echoed;
    };
    for (const Case& c :
         {Case{"null", "null"}, Case{"18446744073709551615", "18446744073709551615"},
          Case{"-9223372036854775808", "-9223372036854775808"}, Case{"-9223372036854775809", "-9.223372036854776e18"},
          Case{"18446744073709551616", "1.8446744073709552e19"}, Case{"-0", "-0.0"}, Case{"1.5e2", "150.0"},
          Case{"1e-400", "0.0"}, Case{"0.1", "0.1"},
          Case{R"("caf\u00e9 \ud83d\ude00 \/\"\\")", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 /\\\"\\\\\""},
          Case{R"({"b":1,"a":[true,false]})", R"({"a":[true,false],"b":1})"}}) {
        auto parsed = parse_request(R"({"jsonrpc":"2.0","method":"x","id":)" + c.id_text + "}");
        ASSERT_TRUE(parsed.has_value()) << c.id_text << ": " << parsed.error().message();
        EXPECT_EQ(kavo::json::dump(parsed->id), c.echoed) << c.id_text;
    }
}

TEST(ParseRequest, AcceptsNestingUpToTheLimitAndEscapedKeys) {
    auto parsed = parse_request(R"({"jsonrpc":"2.0","meth\u006fd":"x","id":)" + nested_arrays(126) + "}");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->method, "x");
}

// Discarding an unknown member must not loosen the syntax checks. The two nesting entries both go
// 127 levels below the request object: 127 arrays, or one object around 126 arrays.
TEST(ParseRequest, DroppedMembersAreCheckedLikeKeptOnes) {
    // "zzzzzz" is as long as "params", so both failures fall at the same position.
    const std::vector<std::string> values = {"[1,]",
                                             R"({"a"})",
                                             R"({"a":1,})",
                                             R"("\q")",
                                             R"("\ud800x")",
                                             "\"\xff\"",
                                             "\"a\x01\"",
                                             "01",
                                             "-",
                                             "1e999",
                                             "tru",
                                             "[nul]",
                                             nested_arrays(127),
                                             "{\"a\":" + nested_arrays(126) + "}",
                                             "[1 2]"};
    for (const std::string& value : values) {
        auto as_params = parse_request(R"({"jsonrpc":"2.0","id":1,"method":"x","params":)" + value + "}");
        auto as_unknown = parse_request(R"({"jsonrpc":"2.0","id":1,"method":"x","zzzzzz":)" + value + "}");
        // Both bodies must be refused before their messages can be compared, and the printed value
        // tells which entry failed.
        ASSERT_FALSE(as_params.has_value()) << value;
        ASSERT_FALSE(as_unknown.has_value()) << value;
        EXPECT_EQ(as_unknown.error().message(), as_params.error().message()) << value;
    }
}

// The limit relates the memory of kept values to the size of the body. An empty object costs three
// bytes of text with its comma but far more once built, so it reaches the limit where longer texts
// do not. The same nest under an unknown member is accepted, because that value is dropped.
TEST(ParseRequest, KeptValuesMayTakeOnlyAFewTimesTheBodyInMemory) {
    // 300,000 empty objects: about 29 MB once built, from a 900 kB body.
    std::string nest = "[{}";
    // Starts at 1 because the opening literal already holds the first object: 3 + 299,999 * 3 + 1
    // gives 900,001 bytes.
    for (int i = 1; i < 300000; ++i) nest += ",{}";
    nest += "]";
    const std::string refused = "values take too much memory for a body of this size";
    struct Case {
        std::string name, body;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"in params", R"({"jsonrpc":"2.0","id":1,"method":"x","params":)" + nest + "}", false},
        {"in the id", R"({"jsonrpc":"2.0","method":"x","id":)" + nest + "}", false},
        {"positional params", R"(["2.0",1,"x",)" + nest + "]", false},
        {"in an unknown member", R"({"jsonrpc":"2.0","id":1,"method":"x","extra":)" + nest + "}", true},
    };
    for (const auto& c : cases) {
        auto parsed = parse_request(c.body);
        ASSERT_EQ(parsed.has_value(), c.accepted) << c.name;
        if (!c.accepted) {
            // Compares the start of the message, so whatever follows that wording is left open.
            // substr() also copes with a message shorter than the prefix.
            EXPECT_EQ(parsed.error().message().substr(0, refused.size()), refused) << c.name;
        }
    }

    // Ordinary requests of as many values are kept: 100,000 one-letter texts,
    // or 20,000 documents written as objects.
    std::string texts = R"({"jsonrpc":"2.0","id":1,"method":"embed","params":{"texts":["a")";
    // The head already contains the first "a", so 99,999 more make the 100,000 counted below.
    for (int i = 1; i < 100000; ++i) texts += R"(,"a")";
    texts += "]}}";
    auto many_texts = parse_request(texts);
    ASSERT_TRUE(many_texts.has_value()) << many_texts.error().message();
    EXPECT_EQ(many_texts->params["texts"].size(), 100000u);
    std::string docs = R"({"jsonrpc":"2.0","id":1,"method":"rerank","params":{"query":"q","docs":[)";
    // The comma goes in front of each document except the first, which keeps the list valid JSON.
    // The ids run from "0" to "19999".
    for (int i = 0; i < 20000; ++i)
        docs += std::string(i ? "," : "") + R"({"id":")" + std::to_string(i) + R"(","text":"a short document"})";
    docs += "]}}";
    auto many_docs = parse_request(docs);
    ASSERT_TRUE(many_docs.has_value()) << many_docs.error().message();
    EXPECT_EQ(many_docs->params["docs"].size(), 20000u);
}

// The result text is inserted as ready JSON, not quoted as a string: {"a":1} appears as an object.
// The id goes through JSON writing.
TEST(SerializeResponse, WritesResultOrErrorCompactly) {
    using namespace kavo::jsonrpc_wire;
    EXPECT_EQ(serialize(success_response(7, RpcResult{R"({"a":1})", 0})),
              R"({"jsonrpc":"2.0","id":7,"result":{"a":1}})");
    EXPECT_EQ(serialize(success_response(nlohmann::json::parse(R"({"z":"é","a":null})"), RpcResult{"[]", 0})),
              R"({"jsonrpc":"2.0","id":{"a":null,"z":"é"},"result":[]})");
    // nullptr gives a null id, which JSON-RPC uses when the request's id could not be read. The
    // expected text is a raw string, so its \n is a backslash and a letter: quotes and newlines in
    // the message must be escaped.
    EXPECT_EQ(serialize(error_response(nullptr, PARSE_ERROR, "Parse error: \"x\"\n")),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: \"x\"\n"}})");
    EXPECT_EQ(serialize(error_response("s", METHOD_NOT_FOUND, "Method not found: Info")),
              R"({"jsonrpc":"2.0","id":"s","error":{"code":-32601,"message":"Method not found: Info"}})");
}

}  // namespace
