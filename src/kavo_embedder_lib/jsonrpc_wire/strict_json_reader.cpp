/*
 * Reads JSON in a single forward pass over a text held as a view, with one position, pos_, shared
 * by all methods. The read_ methods build values and charge their estimated heap size against a
 * budget; the skip_ methods check the same grammar but keep nothing. Containers recurse through
 * read_value or skip_value, and a depth counter bounds that recursion. Any error throws
 * JsonReadFailure with a byte offset, which describe turns into a line and column, so a reader
 * that has thrown is in mid-value and must not be read further.
 */
#include "kavo_embedder_lib/jsonrpc_wire/strict_json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/json_errors.hpp"
#include "common/utf8.hpp"

namespace kavo::jsonrpc_wire {

namespace {

bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

// Gives 0 to 15, or -1 for a byte that is not a hexadecimal digit.
int hex_value(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A number token already checked against the JSON grammar, as a double.
// Tiny magnitudes round to zero; only an overflow to infinity is refused.
bool token_to_double(std::string_view token, double& out) {
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
    // A stop before the end of the token counts as failure, so no part of a number is silently
    // dropped.
    if (ec == std::errc() && ptr == token.data() + token.size()) return std::isfinite(out);
    if (ec != std::errc::result_out_of_range) return false;
    // from_chars leaves the value untouched when out of range; strtod tells
    // overflow (HUGE_VAL) from underflow (zero or a subnormal).
    std::string copy(token);
    // strtod needs a terminated string, hence the copy. "1e400" gives infinity and is refused;
    // "1e-400" gives 0 and is accepted.
    out = std::strtod(copy.c_str(), nullptr);
    return std::isfinite(out);
}

// What a built value takes on the heap, per glibc's 16-byte chunks with their
// 8-byte header on a 64-bit build. A value's own 16 bytes sit in its parent:
// in an array's buffer (counted twice, as the buffer grows by doubling) or in
// an object's tree node.
constexpr std::size_t ARRAY_BYTES = 32;  // the vector itself
constexpr std::size_t ARRAY_ELEMENT_BYTES = 32;
constexpr std::size_t OBJECT_BYTES = 64;  // the map itself
constexpr std::size_t MEMBER_BYTES = 96;  // tree node with its key and value
constexpr std::size_t STRING_BYTES = 48;  // the string object

// Heap bytes of a string's characters beyond the short-string buffer.
std::size_t text_bytes(std::size_t length) noexcept {
    // Up to 15 characters fit inside the string object itself, which STRING_BYTES already covers.
    if (length <= 15) return 0;
    // Adds the terminator and the chunk header, then rounds up to 16: for length 100, 109 bytes
    // become 112.
    return std::max<std::size_t>(32, (length + 1 + 8 + 15) / 16 * 16);
}

}  // namespace

// Skips white space but leaves the byte it returns unread; eat() consumes it. The cast keeps bytes
// from 0x80 up positive where char is signed.
int StrictJsonReader::peek_non_ws() noexcept {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
        ++pos_;
    }
    return END;
}

// Reports the bytes consumed so far, so it suits errors in a byte already read. Use fail_at_peek
// when the offending byte is still unread.
void StrictJsonReader::fail(std::string what) const { throw JsonReadFailure{std::move(what), pos_}; }

void StrictJsonReader::fail_at_peek(std::string what) const {
    // Counts the unread byte as well, unless the text has ended. In "[1 2]" the reader stops at
    // pos_ 3, before the 2, and reports offset 4.
    throw JsonReadFailure{std::move(what), pos_ < text_.size() ? pos_ + 1 : text_.size()};
}

std::string StrictJsonReader::describe(const JsonReadFailure& failure) const {
    return failure.what + kavo::json::at_line_column(text_, failure.offset);
}

void StrictJsonReader::fail_over_bounds(std::string what, std::size_t offset) const {
    // The flag lets callers tell a text refused for its size or depth from one that is malformed.
    throw JsonReadFailure{std::move(what), offset, true};
}

void StrictJsonReader::charge(std::size_t bytes) {
    // Compares before subtracting, because the unsigned budget would wrap to a huge value if it
    // went below zero.
    if (bytes > kept_left_) fail_over_bounds("values take too much memory for a body of this size", pos_);
    kept_left_ -= bytes;
}

void StrictJsonReader::enter_container() {
    // Counts down before testing, so the container that brings the count to 0 is refused: from 3,
    // two levels open and the third throws. Call it before eating the bracket, since the offset
    // adds 1 for it. Each successful call needs a matching leave_container.
    if (--remaining_depth_ == 0) fail_over_bounds("recursion limit exceeded", std::min(pos_ + 1, text_.size()));
}

// Returns true with the element's first byte unread, or false with the closing bracket unread, so
// the caller must eat that bracket. `first` starts as true and is cleared here; it decides whether
// a comma is required.
bool StrictJsonReader::next_element(bool& first) {
    int c = peek_non_ws();
    if (c == ']') return false;
    if (c == ',' && !first) {
        eat();
        c = peek_non_ws();
    } else if (c == END) {
        fail_at_peek("EOF while parsing a list");
    } else if (!first) {
        fail_at_peek("expected `,` or `]`");
    }
    first = false;
    // An empty list has already returned above, so a bracket here can only follow a comma, as in
    // "[1,]". A leading comma, as in "[,1]", passes and is refused by the element read that
    // follows.
    if (c == ']') fail_at_peek("trailing comma");
    if (c == END) fail_at_peek("EOF while parsing a value");
    return true;
}

// Works like next_element, but also consumes the key and stores it decoded in `key`, replacing
// what was there. The colon is left for read_colon.
bool StrictJsonReader::next_member_key(bool& first, std::string& key) {
    int c = peek_non_ws();
    if (c == '}') return false;
    if (c == ',' && !first) {
        eat();
        c = peek_non_ws();
    } else if (c == END) {
        fail_at_peek("EOF while parsing an object");
    } else if (!first) {
        fail_at_peek("expected `,` or `}`");
    }
    first = false;
    if (c == '"') {
        eat();
        key = read_string_body();
        return true;
    }
    if (c == '}') fail_at_peek("trailing comma");
    if (c == END) fail_at_peek("EOF while parsing a value");
    // Also catches a leading comma, as in "{,", since no comma is accepted before the first
    // member.
    fail_at_peek("key must be a string");
}

void StrictJsonReader::read_colon() {
    const int c = peek_non_ws();
    if (c == ':') {
        eat();
        return;
    }
    if (c == END) fail_at_peek("EOF while parsing an object");
    fail_at_peek("expected `:`");
}

nlohmann::json StrictJsonReader::read_value() {
    const int c = peek_non_ws();
    switch (c) {
        // The fail methods throw, so this case does not run on into the next.
        case END: fail_at_peek("EOF while parsing a value");
        case 'n':
            eat();
            expect_ident("ull");
            return nullptr;
        case 't':
            eat();
            expect_ident("rue");
            return true;
        case 'f':
            eat();
            expect_ident("alse");
            return false;
        case '"': {
            eat();
            std::string text = read_string_body();
            // The decoded length is known only after reading, so the charge comes last here. Five
            // characters cost 48 bytes, 100 cost 48 + 112 = 160.
            charge(STRING_BYTES + text_bytes(text.size()));
            return text;
        }
        case '[': return read_array();
        case '{': return read_object();
        default:
            if (c == '-' || is_digit(static_cast<unsigned char>(c))) return read_number();
            fail_at_peek("expected value");
    }
}

// Must accept and refuse the same texts as read_value, apart from the memory budget, which is not
// charged here. The depth limit still applies.
void StrictJsonReader::skip_value() {
    const int c = peek_non_ws();
    switch (c) {
        case END: fail_at_peek("EOF while parsing a value");
        case 'n':
            eat();
            expect_ident("ull");
            return;
        case 't':
            eat();
            expect_ident("rue");
            return;
        case 'f':
            eat();
            expect_ident("alse");
            return;
        case '"':
            eat();
            // A null target makes the scan check escapes and UTF-8 without storing the text.
            scan_string_body(nullptr);
            return;
        case '[': skip_array(); return;
        case '{': skip_object(); return;
        default:
            // Numbers are scalars: reading one builds nothing on the heap.
            if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
                (void)read_number();
                return;
            }
            fail_at_peek("expected value");
    }
}

void StrictJsonReader::skip_array() {
    enter_container();
    eat();
    bool first = true;
    while (next_element(first)) skip_value();
    leave_container();
    eat();  // ']'
}

void StrictJsonReader::skip_object() {
    enter_container();
    eat();
    bool first = true;
    // Keys are still decoded, into one string that each member overwrites.
    std::string key;
    while (next_member_key(first, key)) {
        read_colon();
        skip_value();
    }
    leave_container();
    eat();  // '}'
}

// The caller has eaten the first letter, so only the rest is compared. What follows the word is
// not looked at: in "nullx" the x is left for the next read to refuse.
void StrictJsonReader::expect_ident(std::string_view rest) {
    for (char want : rest) {
        if (at_end()) fail("EOF while parsing a value");
        if (text_[pos_++] != want) fail("expected ident");
    }
}

nlohmann::json StrictJsonReader::read_array() {
    enter_container();
    eat();
    charge(ARRAY_BYTES);
    nlohmann::json array = nlohmann::json::array();
    bool first = true;
    while (next_element(first)) {
        // Charged before the element is read, so the budget stops a long list while it grows.
        // "[1,2]" costs 32 + 2 * 32 = 96 bytes, as numbers add nothing of their own.
        charge(ARRAY_ELEMENT_BYTES);
        array.push_back(read_value());
    }
    leave_container();
    eat();  // ']'
    return array;
}

nlohmann::json StrictJsonReader::read_object() {
    enter_container();
    eat();
    charge(OBJECT_BYTES);
    nlohmann::json object = nlohmann::json::object();
    bool first = true;
    std::string key;
    while (next_member_key(first, key)) {
        // Each occurrence of a repeated key is charged although one member remains: {"a":1,"a":2}
        // costs 64 + 96 + 96 = 256 bytes.
        charge(MEMBER_BYTES + text_bytes(key.size()));
        read_colon();
        // A repeated member inside a value keeps its last occurrence.
        object[std::move(key)] = read_value();
    }
    leave_container();
    eat();  // '}'
    return object;
}

// Expects a minus sign or a digit at pos_. Checks the grammar while collecting the integer digits,
// then picks the type: unsigned for non-negative integers, signed for negative ones that fit,
// double for the rest.
nlohmann::json StrictJsonReader::read_number() {
    const std::size_t start = pos_;
    const std::size_t size = text_.size();
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;

    if (at_end()) fail("EOF while parsing a value");
    const unsigned char lead = static_cast<unsigned char>(text_[pos_++]);
    std::uint64_t significand = 0;
    bool too_long = false;  // more integer digits than a uint64 holds
    if (lead == '0') {
        // JSON allows no leading zeros: "0" and "0.5" pass, "01" fails.
        if (pos_ < size && is_digit(static_cast<unsigned char>(text_[pos_]))) fail_at_peek("invalid number");
    } else if (is_digit(lead)) {
        significand = lead - '0';
        while (pos_ < size && is_digit(static_cast<unsigned char>(text_[pos_]))) {
            const unsigned digit = static_cast<unsigned char>(text_[pos_]) - '0';
            // Tests before multiplying, so the value cannot wrap. With 1844674407370955161
            // collected, a further 5 still fits, since it gives the largest uint64, while a 6 sets
            // too_long. The remaining digits are then scanned for grammar alone.
            if (!too_long && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) too_long = true;
            if (!too_long) significand = significand * 10 + digit;
            ++pos_;
        }
    } else {
        fail("invalid number");
    }

    bool fractional = false;
    if (pos_ < size && text_[pos_] == '.') {
        // Set by a fraction or an exponent, so "1.0" and "1e3" become doubles even though their
        // values are whole.
        fractional = true;
        ++pos_;
        bool any_digit = false;
        while (pos_ < size && is_digit(static_cast<unsigned char>(text_[pos_]))) {
            ++pos_;
            any_digit = true;
        }
        if (!any_digit) fail_at_peek(at_end() ? "EOF while parsing a value" : "invalid number");
    }
    if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        fractional = true;
        ++pos_;
        if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (at_end()) fail("EOF while parsing a value");
        if (!is_digit(static_cast<unsigned char>(text_[pos_++]))) fail("invalid number");
        while (pos_ < size && is_digit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }

    if (!fractional && !too_long) {
        if (!negative) return significand;
        constexpr std::uint64_t int64_min_magnitude = std::uint64_t{1} << 63;
        if (significand == 0) return -0.0;  // "-0" keeps its sign as a float
        // Handled apart because 2^63 has no positive int64 counterpart that could be negated.
        if (significand == int64_min_magnitude) return std::numeric_limits<std::int64_t>::min();
        if (significand < int64_min_magnitude) return -static_cast<std::int64_t>(significand);
        // Below the int64 range precision may be lost: -9223372036854775809 becomes the double
        // -9223372036854775808.
        return -static_cast<double>(significand);
    }
    double value = 0;
    // The token starts at the minus sign, so the sign is converted along with the digits.
    if (!token_to_double(text_.substr(start, pos_ - start), value)) fail("number out of range");
    return value;
}

std::string StrictJsonReader::read_string_body() {
    std::string out;
    scan_string_body(&out);
    return out;
}

// Starts just after the opening quote and consumes the closing one. Plain bytes are copied in
// runs: for a\nb the scan appends "a", lets read_escape add the line feed, restarts the run after
// the escape, and appends "b" at the closing quote.
void StrictJsonReader::scan_string_body(std::string* out) {
    bool bad_utf8 = false;
    std::size_t run = pos_;  // start of the bytes not yet copied to out
    const std::size_t size = text_.size();
    while (true) {
        if (pos_ >= size) fail("EOF while parsing a string");
        const unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            if (out) out->append(text_, run, pos_ - run);
            ++pos_;
            // Malformed UTF-8 is reported only once the string has closed, so a bad escape, a raw
            // control character or a missing quote later in the string is reported instead.
            if (bad_utf8) fail("invalid unicode code point");
            return;
        }
        if (c == '\\') {
            if (out) out->append(text_, run, pos_ - run);
            ++pos_;
            read_escape(out);
            run = pos_;
        } else if (c < 0x20) {
            ++pos_;
            fail("control character (\\u0000-\\u001F) found while parsing a string");
        } else if (c < 0x80) {
            ++pos_;
        } else {
            const std::size_t n = kavo::utf8::sequence_length(text_, pos_);
            if (n == 0) bad_utf8 = true;
            // Steps over a whole character, or over a single byte when it is malformed, so the
            // scan always moves on.
            pos_ += n == 0 ? 1 : n;
        }
    }
}

std::uint16_t StrictJsonReader::read_hex4() {
    // pos_ is at most the text's size, so the subtraction cannot wrap.
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        fail("EOF while parsing a string");
    }
    int value = 0;
    bool valid = true;
    for (int i = 0; i < 4; ++i) {
        const int h = hex_value(static_cast<unsigned char>(text_[pos_ + static_cast<std::size_t>(i)]));
        if (h < 0) valid = false;
        // Builds the value digit by digit: 00e9 goes 0, 0, 14, 14 * 16 + 9 = 233. A bad digit
        // counts as 0 until all four are consumed, which puts the error position after them.
        value = value * 16 + (h < 0 ? 0 : h);
    }
    pos_ += 4;
    if (!valid) fail("invalid escape");
    return static_cast<std::uint16_t>(value);
}

// Starts just after the backslash and consumes the whole escape, including the second half of a
// surrogate pair.
void StrictJsonReader::read_escape(std::string* out) {
    if (at_end()) fail("EOF while parsing a string");
    const char c = text_[pos_++];
    char plain = 0;
    switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: fail("invalid escape");
    }
    if (c != 'u') {
        if (out) out->push_back(plain);
        return;
    }
    const std::uint16_t first = read_hex4();
    if (first >= 0xDC00 && first <= 0xDFFF) fail("lone leading surrogate in hex escape");
    // Outside the surrogate range, four digits are a complete code point.
    if (first < 0xD800 || first > 0xDBFF) {
        if (out) kavo::utf8::append(*out, first);
        return;
    }
    // A leading surrogate must be followed at once by an escaped trailing one.
    for (char want : {'\\', 'u'}) {
        if (at_end()) fail("EOF while parsing a string");
        if (text_[pos_++] != want) fail("unexpected end of hex escape");
    }
    const std::uint16_t second = read_hex4();
    if (second < 0xDC00 || second > 0xDFFF) fail("lone leading surrogate in hex escape");
    // Each surrogate carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    if (out)
        kavo::utf8::append(*out, 0x10000 + ((static_cast<std::uint32_t>(first) - 0xD800) << 10) + (second - 0xDC00u));
}

}  // namespace kavo::jsonrpc_wire
