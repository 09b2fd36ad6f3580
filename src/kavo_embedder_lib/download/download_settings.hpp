#pragma once
// The start-up download's stall limit and the rule for its setting.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kavo::download {

// A download whose temporary file has not grown for this long is given up:
// long enough for a slow mirror or a redirect chain, short enough that a dead
// connection does not hold the daemon in its start-up phase for good.
inline constexpr std::chrono::seconds DEFAULT_STALL_TIMEOUT{300};
inline constexpr std::uint64_t MAX_STALL_SECS = 1'000'000'000;  // keeps milliseconds far from overflow

// The setting's text as seconds: a positive decimal integer up to
// MAX_STALL_SECS, nothing else (no sign, no blanks, no fraction).
std::optional<std::chrono::seconds> parse_stall_secs(std::string_view text);

}  // namespace kavo::download
