/*
 * Validates UTF-8 in one pass: the lead byte fixes the length and smallest allowed value, and the
 * assembled code point is then checked against both that minimum and the Unicode limits.
 */
#include "tokenizers/utf8.hpp"

namespace kavo::tokenizers {

bool is_valid_utf8(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char b0 = *p;
        if (b0 < 0x80) {
            ++p;
            continue;
        }
        std::size_t n;
        char32_t min;
        char32_t c;
        if ((b0 & 0xE0) == 0xC0) {
            n = 2, min = 0x80, c = b0 & 0x1F;
        } else if ((b0 & 0xF0) == 0xE0) {
            n = 3, min = 0x800, c = b0 & 0x0F;
        } else if ((b0 & 0xF8) == 0xF0) {
            n = 4, min = 0x10000, c = b0 & 0x07;
        } else {
            return false;
        }
        // Must come before the loop, which would otherwise read past the end.
        if (static_cast<std::size_t>(end - p) < n) return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((p[k] & 0xC0) != 0x80) return false;
            c = (c << 6) | (p[k] & 0x3F);
        }
        // C0 80 decodes to 0, below 0x80, so it is overlong; ED A0 80 gives the surrogate U+D800.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        p += n;
    }
    return true;
}

}  // namespace kavo::tokenizers
