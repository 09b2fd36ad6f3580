#include "kavo_embedder_lib/download/download_settings.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "common/debug_quote.hpp"
#include "logging/log.hpp"

namespace kavo_embedder_lib::download {

namespace {
constexpr std::string_view kLogTarget = "kavo_embedder_lib::download";
constexpr const char* kStallVar = "KAVO_EMBEDDERD_DOWNLOAD_STALL_SECS";
}  // namespace

std::optional<std::chrono::seconds> parse_stall_secs(std::string_view text) {
    std::uint64_t secs = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || secs == 0 || secs > MAX_STALL_SECS)
        return std::nullopt;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

std::chrono::milliseconds download_stall_timeout() {
    static const std::chrono::milliseconds limit = [] {
        const char* raw = std::getenv(kStallVar);
        if (!raw) return std::chrono::milliseconds(DEFAULT_STALL_TIMEOUT);
        if (auto secs = parse_stall_secs(raw)) return std::chrono::milliseconds(*secs);
        KLOG_WARN(kLogTarget, "{}={} is not a positive number of seconds — using {}", kStallVar,
                  kavo::debug_quoted(raw), DEFAULT_STALL_TIMEOUT.count());
        return std::chrono::milliseconds(DEFAULT_STALL_TIMEOUT);
    }();
    return limit;
}

}  // namespace kavo_embedder_lib::download
