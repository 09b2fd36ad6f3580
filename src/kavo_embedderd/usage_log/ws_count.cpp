#include <cstddef>
#include <string>

#include "kavo_embedderd/usage_log/usage_log.hpp"

namespace kavo_embedderd::usage_log {

namespace {

// Unicode White_Space.
constexpr bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the character at s[i] and advances i. A byte that does not start a
// well-formed sequence stands for itself (never white space).
char32_t next_char(const std::string& s, std::size_t& i) noexcept {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char t = byte(i + k);
        if ((t & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (t & 0x3F);
    }
    static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kShortest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {  // overlong or not a scalar
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

}  // namespace

std::uint64_t ws_count(const nlohmann::json& value) noexcept {
    if (!value.is_string()) return 0;
    const std::string& s = value.get_ref<const std::string&>();
    std::uint64_t words = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < s.size();) {
        bool space = is_white_space(next_char(s, i));
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

}  // namespace kavo_embedderd::usage_log
