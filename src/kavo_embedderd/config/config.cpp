#include "kavo_embedderd/config/config.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "common/debug_quote.hpp"
#include "logging/log.hpp"

namespace kavo_embedderd::config {

namespace {

constexpr const char* TARGET = "kavo_embedderd";

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        unsigned char c = b(i);
        std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((b(i + k) & 0xC0) != 0x80) return false;
        if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) > 0x9F))) return false;
        if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) > 0x8F))) return false;
        i += n;
    }
    return true;
}

// Decodes one UTF-8 code point at s[i] (input known to be valid), advancing i.
char32_t decode(std::string_view s, std::size_t& i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { ++i; return c; }
    int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t cp = c & (0x7F >> n);
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return cp;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<std::string> env_utf8(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string s(v);
    if (!valid_utf8(s)) return std::nullopt;
    return s;
}

std::string models_dir() {
    if (auto m = env_utf8("EMBEDDER_MODELS")) return *m;
    if (auto home = env_utf8("HOME")) return *home + "/kavo/var/embedder/models";
    return "./models";
}

void resolve_ort_dylib_path() {
    if (auto p = env_utf8("ORT_DYLIB_PATH")) {
        KLOG_INFO(TARGET, "Using ORT_DYLIB_PATH: {}", *p);
        return;
    }
    for (const char* candidate : {"/usr/local/onnxruntime/lib/libonnxruntime.so", "/usr/lib/libonnxruntime.so"}) {
        struct stat st {};
        if (::stat(candidate, &st) == 0) {
            KLOG_INFO(TARGET, "Auto-detected ONNX Runtime dylib: {}", candidate);
            ::setenv("ORT_DYLIB_PATH", candidate, 1);
            return;
        }
    }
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
        if (value > 65535) return DEFAULT_PORT;
    }
    return static_cast<std::uint16_t>(value);
}

std::string_view trim(std::string_view s) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!is_white_space(decode(s, next))) break;
        begin = next;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // step back to the start of the last code point
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t probe = start;
        if (!is_white_space(decode(s, probe))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::optional<boost::asio::ip::address> parse_ip(std::string_view text, std::string* reason) {
    // The plain textual forms only: dotted-decimal IPv4, or IPv6 without brackets or zone.
    boost::system::error_code ec;
    std::string t(text);
    if (t.find('%') == std::string::npos && t.find('[') == std::string::npos) {
        auto addr = boost::asio::ip::make_address(t, ec);
        if (!ec) return addr;
    }
    if (reason) *reason = "invalid IP address syntax";
    return std::nullopt;
}

std::optional<boost::asio::ip::address> bind_address() {
    auto raw = env_utf8("KAVO_EMBEDDERD_ADDRESS");
    if (!raw) return std::nullopt;
    std::string_view value = trim(*raw);
    if (value.empty()) return std::nullopt;
    std::string reason;
    auto addr = parse_ip(value, &reason);
    if (!addr) {
        KLOG_WARN(TARGET, "KAVO_EMBEDDERD_ADDRESS={} is not a valid IP: {} — ignoring", kavo::debug_quoted(value), reason);
    }
    return addr;
}

std::vector<boost::asio::ip::tcp::endpoint> listen_addrs(const std::optional<boost::asio::ip::address>& bind,
                                                         std::uint16_t port) {
    using boost::asio::ip::tcp;
    const tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), port);
    if (!bind) return {loopback};
    const auto& a = *bind;
    bool is_loopback = a.is_v4() ? (a.to_v4().to_bytes()[0] == 127) : (a.to_v6() == boost::asio::ip::address_v6::loopback());
    if (is_loopback) return {loopback};
    if (a.is_unspecified()) return {tcp::endpoint(a, port)};
    return {loopback, tcp::endpoint(a, port)};
}

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace kavo_embedderd::config
