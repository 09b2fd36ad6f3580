/*
 * Validates UTF-8 and trims Unicode white space from both ends of a text without copying it.
 * Validation walks the bytes by lead byte and checks the ranges that plain bit patterns would let
 * through. Trimming decodes one character at a time at each end and relies on the text being valid
 * already, so validate first.
 */
#include "kavo_embedder_lib/download/utf8_text.hpp"

#include <cstddef>
#include <cstdint>

namespace kavo_embedder_lib::download {
namespace {

bool is_space(char32_t c) noexcept {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Length of the sequence starting with lead byte b (valid input only).
std::size_t sequence_length(unsigned char b) noexcept {
    if (b < 0x80) return 1;
    if (b < 0xE0) return 2;
    if (b < 0xF0) return 3;
    return 4;
}

// Joins the payload bits of the lead byte and its continuation bytes, six bits for each of the
// latter. For example C2 A0 gives 0x02 << 6 | 0x20 = 0xA0, the no-break space.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) noexcept {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    switch (len) {
        case 1: return b(0);
        case 2: return (char32_t{b(0)} & 0x1F) << 6 | (b(1) & 0x3F);
        case 3: return (char32_t{b(0)} & 0x0F) << 12 | (char32_t{b(1)} & 0x3F) << 6 | (b(2) & 0x3F);
        default:
            return (char32_t{b(0)} & 0x07) << 18 | (char32_t{b(1)} & 0x3F) << 12 |
                   (char32_t{b(2)} & 0x3F) << 6 | (b(3) & 0x3F);
    }
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    const std::size_t n = s.size();
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // The bounds test comes first, so a sequence cut off by the end of the text fails instead of
    // reading past it.
    const auto cont = [&](std::size_t k) { return k < n && (at(k) & 0xC0) == 0x80; };
    while (i < n) {
        const unsigned char b = at(i);
        if (b < 0x80) {
            ++i;
        } else if (b >= 0xC2 && b <= 0xDF) {
            // Lead bytes C0 and C1 are left out of this range because they could only spell
            // overlong forms of ASCII.
            if (!cont(i + 1)) return false;
            i += 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            if (!cont(i + 1) || !cont(i + 2)) return false;
            const unsigned char b1 = at(i + 1);
            if (b == 0xE0 && b1 < 0xA0) return false;  // overlong
            if (b == 0xED && b1 > 0x9F) return false;  // surrogate
            i += 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
            const unsigned char b1 = at(i + 1);
            if (b == 0xF0 && b1 < 0x90) return false;  // overlong
            if (b == 0xF4 && b1 > 0x8F) return false;  // above U+10FFFF
            i += 4;
        } else {
            // Reached by a stray continuation byte (80 to BF), by C0 and C1, and by F5 to FF.
            return false;
        }
    }
    return true;
}

std::string_view trim_unicode_space(std::string_view s) noexcept {
    while (!s.empty()) {
        const std::size_t len = sequence_length(static_cast<unsigned char>(s.front()));
        if (len > s.size() || !is_space(decode_at(s, 0, len))) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        // Walks back over continuation bytes to the lead byte. In "a" followed by E3 80 80, start
        // moves from 3 to 1, the three bytes decode to U+3000, and all three are removed together.
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!is_space(decode_at(s, start, s.size() - start))) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

}  // namespace kavo_embedder_lib::download
