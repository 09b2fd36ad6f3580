/*
 * Counts words by their starts: a word begins at a non-space that follows a space or the start of
 * the text, so runs of spaces add nothing.
 */
#include <cstddef>
#include <string>

#include "common/utf8.hpp"
#include "kavo_embedderd/usage_log/usage_log.hpp"

namespace kavo::embedderd::usage_log {

std::uint64_t ws_count(const nlohmann::json& value) noexcept {
    if (!value.is_string()) return 0;
    const std::string& s = value.get_ref<const std::string&>();
    std::uint64_t words = 0;
    bool in_word = false;
    // The loop has no step of its own; decoding moves i past each character.
    for (std::size_t i = 0; i < s.size();) {
        const bool space = kavo::utf8::is_white_space(kavo::utf8::decode_or_replacement(s, i));
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

}  // namespace kavo::embedderd::usage_log
