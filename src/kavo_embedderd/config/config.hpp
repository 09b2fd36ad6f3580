#pragma once
// The rules behind the listening settings, and the runtime library's path
// (settings.hpp reads them all).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>


namespace kavo_embedderd::config {

inline constexpr std::uint16_t DEFAULT_PORT = 8092;

// The usual install paths of the ONNX Runtime library, searched in this order.
inline constexpr const char* ORT_DYLIB_CANDIDATES[] = {"/usr/local/onnxruntime/lib/libonnxruntime.so",
                                                       "/usr/lib/libonnxruntime.so"};

// The runtime library to open: the operator's ORT_DYLIB_PATH (`given`),
// otherwise the first of `candidates` that exists; none leaves the choice to
// the loader's default (ml/ort_library.hpp). Each outcome but the last is
// logged. The caller hands the path to the loader.
std::optional<std::string> resolve_ort_dylib_path(const std::optional<std::string>& given,
                                                  std::span<const char* const> candidates = ORT_DYLIB_CANDIDATES);

// Decimal 0..65535 with an optional leading '+'; anything else gives 8092.
std::uint16_t parse_port(std::optional<std::string_view> text) noexcept;

// The textual IP parse used for KAVO_EMBEDDERD_ADDRESS; the error is the reason text.
std::optional<boost::asio::ip::address> parse_ip(std::string_view text, std::string* reason = nullptr);

// Loopback always, unless the operator asks for all interfaces; an extra named
// interface is added beside it.
std::vector<boost::asio::ip::tcp::endpoint> listen_addrs(const std::optional<boost::asio::ip::address>& bind,
                                                         std::uint16_t port);

}  // namespace kavo_embedderd::config
