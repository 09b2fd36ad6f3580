#pragma once
// UTF-8 text: well-formedness, decoding and encoding, Unicode White_Space, and the
// lossy reading of bytes that may not be text.
//
// Well-formed means the Unicode rule: no overlong forms, no UTF-16 surrogates,
// nothing above U+10FFFF. Functions documented "valid input" check nothing: the
// tokenizer calls them once per character on text that was checked on entry, so
// they stay inline and free of bounds checks.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavo::utf8 {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// What starts at s[i] (i < s.size()): a well-formed sequence of `length` bytes, or
// (length 0) an ill-formed prefix of `bad` bytes. That prefix is the maximal
// subpart of Unicode's "U+FFFD substitution of maximal subparts": the longest run
// that could still begin a well-formed sequence, at least one byte. `truncated`
// says the prefix runs into the end of s, so more bytes might have completed it.
struct Sequence {
    std::size_t length;
    std::size_t bad;
    bool truncated;
};

inline Sequence inspect(std::string_view s, std::size_t i) noexcept {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) return {1, 0, false};
    std::size_t need;
    unsigned char lo = 0x80;  // range of the second byte; later ones are always 80..BF
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        if (lead == 0xE0) lo = 0xA0;  // overlong below
        if (lead == 0xED) hi = 0x9F;  // UTF-16 surrogates above
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        if (lead == 0xF0) lo = 0x90;  // overlong below
        if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF above
    } else {
        return {0, 1, false};
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) return {0, k, true};
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0, k, false};
    }
    return {need, 0, false};
}

// Length of the well-formed sequence at s[i], or 0 when none starts there.
inline std::size_t sequence_length(std::string_view s, std::size_t i) noexcept { return inspect(s, i).length; }

bool is_valid(std::string_view s) noexcept;

// Why `s` is not well-formed, or nothing when it is, in the wording peers and
// operators see: "invalid utf-8 sequence of 1 bytes from index 3",
// "incomplete utf-8 byte sequence from index 7".
std::optional<std::string> first_error(std::string_view s);

// `s` with each ill-formed prefix (see inspect) replaced by one U+FFFD.
std::string lossy(std::string_view s);

// Byte length of the character whose first byte is `lead` (valid input).
inline std::size_t lead_length(unsigned char lead) noexcept {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// Decodes the character at s[i] and advances i past it (valid input).
inline char32_t decode(std::string_view s, std::size_t& i) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    char32_t c;
    if (b0 < 0xE0) {
        c = (static_cast<char32_t>(b0 & 0x1F) << 6) | b(1);
        i += 2;
    } else if (b0 < 0xF0) {
        c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (b(1) << 6) | b(2);
        i += 3;
    } else {
        c = (static_cast<char32_t>(b0 & 0x07) << 18) | (b(1) << 12) | (b(2) << 6) | b(3);
        i += 4;
    }
    return c;
}

// Decodes the character at s[i] of any bytes and advances i past it. A byte that
// starts no well-formed sequence reads as U+FFFD and is passed alone.
inline char32_t decode_or_replacement(std::string_view s, std::size_t& i) noexcept {
    if (sequence_length(s, i) == 0) {
        ++i;
        return REPLACEMENT_CHARACTER;
    }
    return decode(s, i);
}

// Start of the character that ends at s[end) (end > 0, valid input).
inline std::size_t prev_start(std::string_view s, std::size_t end) noexcept {
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

// Appends the encoding of a Unicode scalar value.
inline void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        const char buf[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        out.append(buf, 2);
    } else if (c < 0x10000) {
        const char buf[3] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                             static_cast<char>(0x80 | (c & 0x3F))};
        out.append(buf, 3);
    } else {
        const char buf[4] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                             static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        out.append(buf, 4);
    }
}

// Number of characters (valid input).
inline std::size_t char_count(std::string_view s) noexcept {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The Unicode White_Space property: TAB..CR, space, NEL, NBSP, U+1680,
// U+2000..200A, U+2028, U+2029, U+202F, U+205F, U+3000. Zero-width characters
// (U+200B, U+2060, U+FEFF) and U+180E are not white space.
constexpr bool is_white_space(char32_t c) noexcept {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// `s` without White_Space at its start, its end, or both. Any bytes: trimming
// stops at an ill-formed sequence.
std::string_view trim_white_space_start(std::string_view s) noexcept;
std::string_view trim_white_space_end(std::string_view s) noexcept;
inline std::string_view trim_white_space(std::string_view s) noexcept {
    return trim_white_space_end(trim_white_space_start(s));
}

}  // namespace kavo::utf8
