/*
 * Turns the raw text of settings into checked values, paths and listening endpoints. The functions
 * share no state and take their inputs as arguments, so the environment is read elsewhere.
 * Unusable text gives either an empty optional, leaving the fallback to the caller, or a built-in
 * default, as for the port and the directories.
 */
#include "kavo_embedderd/config/config.hpp"

#include <sys/stat.h>

#include <charconv>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "log/log.hpp"

namespace kavo::embedderd::config {

namespace {

constexpr const char* LOG_TARGET = "kavo_embedderd";

}  // namespace

std::optional<std::string> resolve_ort_dylib_path(const std::optional<std::string>& given,
                                                  std::span<const char* const> candidates) {
    // A given path is returned without checking that it exists, and an empty string counts as
    // given; the candidates are then not searched.
    if (given) {
        KLOG_INFO(LOG_TARGET, "Using ORT_DYLIB_PATH: {}", *given);
        return given;
    }
    for (const char* candidate : candidates) {
        struct stat st {};
        if (::stat(candidate, &st) == 0) {
            KLOG_INFO(LOG_TARGET, "Auto-detected ONNX Runtime dylib: {}", candidate);
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> parse_positive(std::string_view text, std::size_t max) {
    std::size_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars takes no leading space or sign for an unsigned type and reports overflow in ec.
    // The ptr check refuses trailing text: "12x" stops after 12 and gives nothing.
    if (ec != std::errc() || ptr != text.data() + text.size() || v == 0 || v > max) return std::nullopt;
    return v;
}

std::optional<int> parse_thread_count(std::string_view text) {
    // Handled apart because parse_positive refuses zero; only the exact text "0" passes, so "00"
    // gives nothing.
    if (text == "0") return 0;
    if (auto v = parse_positive(text, MAX_THREAD_COUNT)) return static_cast<int>(*v);
    return std::nullopt;
}

std::optional<bool> parse_switch(std::string_view text) {
    if (text == "1") return true;
    if (text == "0") return false;
    return std::nullopt;
}

std::string models_dir_setting(std::optional<std::string_view> embedder_models, std::optional<std::string_view> home) {
    if (embedder_models && kavo::utf8::is_valid(*embedder_models)) return std::string(*embedder_models);
    // An empty HOME still counts here and gives "/kavo/var/embedder/models"; cache_dir_setting
    // instead skips an empty HOME.
    if (home && kavo::utf8::is_valid(*home)) return fmt::format("{}/{}/{}", *home, HOME_DATA_DIR, MODELS_DIR_NAME);
    return fmt::format("./{}", MODELS_DIR_NAME);
}

std::optional<std::string> cache_dir_setting(std::optional<std::string_view> value,
                                             std::optional<std::string_view> home) {
    if (value) {
        if (value->empty() || *value == "off") return std::nullopt;
        return std::string(*value);
    }
    if (home && !home->empty()) return fmt::format("{}/{}/{}", *home, HOME_DATA_DIR, MODEL_CACHE_DIR_NAME);
    return fmt::format("./{}", MODEL_CACHE_DIR_NAME);
}

std::uint16_t parse_port(std::optional<std::string_view> text) noexcept {
    if (!text) return DEFAULT_PORT;
    std::string_view t = *text;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return DEFAULT_PORT;
    for (char c : t)
        if (c < '0' || c > '9') return DEFAULT_PORT;
    unsigned value = 0;
    for (char c : t) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so value never exceeds 65535 before the next multiplication
        // and cannot wrap. "70000" reaches 7000, then 70000, and gives DEFAULT_PORT; "+8080" gives
        // 8080.
        if (value > 65535) return DEFAULT_PORT;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<boost::asio::ip::address> parse_ip(std::string_view text, std::string* reason) {
    // The plain textual forms only: dotted-decimal IPv4, or IPv6 without brackets or zone.
    boost::system::error_code ec;
    std::string t(text);
    // make_address may accept a zone suffix, so '%' is ruled out before it is asked.
    if (t.find('%') == std::string::npos && t.find('[') == std::string::npos) {
        auto addr = boost::asio::ip::make_address(t, ec);
        if (!ec) return addr;
    }
    if (reason) *reason = "invalid IP address syntax";
    return std::nullopt;
}

std::vector<boost::asio::ip::tcp::endpoint> listen_addrs(const std::optional<boost::asio::ip::address>& bind,
                                                         std::uint16_t port) {
    using boost::asio::ip::tcp;
    const tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), port);
    if (!bind) return {loopback};
    const auto& a = *bind;
    bool is_loopback =
        a.is_v4() ? (a.to_v4().to_bytes()[0] == 127) : (a.to_v6() == boost::asio::ip::address_v6::loopback());
    // Any loopback address, 127.x.x.x or the IPv6 one, folds into the single IPv4 loopback
    // endpoint, so it is not listed twice.
    if (is_loopback) return {loopback};
    // The wildcard stands alone; a separate loopback endpoint on the same port could clash with
    // it.
    if (a.is_unspecified()) return {tcp::endpoint(a, port)};
    return {loopback, tcp::endpoint(a, port)};
}

}  // namespace kavo::embedderd::config
