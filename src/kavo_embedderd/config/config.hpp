#pragma once
// The daemon's whole configuration, read once from the environment at start-up.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/endpoint_text.hpp"
#include "common/utf8.hpp"

namespace kavo_embedderd::config {

inline constexpr std::uint16_t DEFAULT_PORT = 8092;

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

// EMBEDDER_MODELS, else "{HOME}/kavo/var/embedder/models", else "./models".
std::string models_dir();

// Leaves a set ORT_DYLIB_PATH alone; otherwise exports the first ONNX Runtime
// library found at the usual install paths.
void resolve_ort_dylib_path();

// Decimal 0..65535 with an optional leading '+'; anything else gives 8092.
std::uint16_t parse_port(std::optional<std::string_view> text) noexcept;

// KAVO_EMBEDDERD_ADDRESS trimmed and parsed; a bad value is logged and ignored.
std::optional<boost::asio::ip::address> bind_address();

// The textual IP parse used for KAVO_EMBEDDERD_ADDRESS; the error is the reason text.
std::optional<boost::asio::ip::address> parse_ip(std::string_view text, std::string* reason = nullptr);

// Loopback always, unless the operator asks for all interfaces; an extra named
// interface is added beside it.
std::vector<boost::asio::ip::tcp::endpoint> listen_addrs(const std::optional<boost::asio::ip::address>& bind,
                                                         std::uint16_t port);

// "127.0.0.1:8092", "[::]:8092"
using kavo::endpoint_text;

// Values read from the environment lose Unicode white space at both ends.
inline std::string_view trim(std::string_view s) noexcept { return kavo::utf8::trim_white_space(s); }

}  // namespace kavo_embedderd::config
