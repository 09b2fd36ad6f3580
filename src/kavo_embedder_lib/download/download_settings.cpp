/*
 * Turns the stall setting's text into seconds, or nullopt when it breaks the rule.
 */
#include "kavo_embedder_lib/download/download_settings.hpp"

#include <charconv>
#include <cstdint>

namespace kavo::download {

std::optional<std::chrono::seconds> parse_stall_secs(std::string_view text) {
    std::uint64_t secs = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
    // from_chars stops at the first non-digit, so the end check rejects "300s".
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || secs == 0 || secs > MAX_STALL_SECS)
        return std::nullopt;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

}  // namespace kavo::download
