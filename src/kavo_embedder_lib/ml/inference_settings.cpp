/*
 * Parses setting texts strictly, giving nullopt for a malformed number or switch, and picks the
 * model cache directory, where nullopt means no cache.
 */
#include "kavo_embedder_lib/ml/inference_settings.hpp"

#include <charconv>

namespace kavo_embedder_lib::ml {

std::optional<std::size_t> parse_positive(std::string_view text, std::size_t max) {
    std::size_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be digits: "12x" stops early and is refused, as is a number that
    // overflows.
    if (ec != std::errc() || ptr != text.data() + text.size() || v == 0 || v > max) return std::nullopt;
    return v;
}

std::optional<int> parse_thread_count(std::string_view text) {
    // Tested first because parse_positive refuses zero.
    if (text == "0") return 0;
    if (auto v = parse_positive(text, 256)) return static_cast<int>(*v);
    return std::nullopt;
}

std::optional<bool> parse_switch(std::string_view text) {
    if (text == "1") return true;
    if (text == "0") return false;
    return std::nullopt;
}

std::optional<std::string> cache_dir_setting(const char* value, const char* home) {
    if (value) {
        const std::string_view v(value);
        // Set but empty turns the cache off; only an unset value reaches the defaults below.
        if (v.empty() || v == "off") return std::nullopt;
        return std::string(v);
    }
    if (home && *home) return std::string(home) + "/kavo/var/embedder/model-cache";
    return std::string("./model-cache");
}

}  // namespace kavo_embedder_lib::ml
