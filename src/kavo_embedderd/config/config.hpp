#pragma once
// The rules behind the settings: what a value may be, the listening
// addresses, the default paths and the runtime library's path (settings.hpp
// reads them all). A value that may be unset is a std::optional<std::string_view>.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kavo::embedderd::config {

inline constexpr std::uint16_t DEFAULT_PORT = 8092;

// Below HOME, where the models and the model cache are kept by default; the
// same names below the working directory without HOME.
inline constexpr const char* HOME_DATA_DIR = "kavo/var/embedder";
inline constexpr const char* MODELS_DIR_NAME = "models";
inline constexpr const char* MODEL_CACHE_DIR_NAME = "model-cache";

// The largest thread count a run may ask for.
inline constexpr std::size_t MAX_THREAD_COUNT = 256;

// A positive decimal integer no larger than max, or nothing.
std::optional<std::size_t> parse_positive(std::string_view text, std::size_t max);
// The thread-count setting: 0 (the runtime's own choice) to MAX_THREAD_COUNT, or nothing.
std::optional<int> parse_thread_count(std::string_view text);
// An on/off setting: "1" or "0", or nothing.
std::optional<bool> parse_switch(std::string_view text);

// The models directory: `embedder_models` verbatim when set (an empty value is
// the root), else under `home`, else below the working directory. Values that
// are not UTF-8 count as unset.
std::string models_dir_setting(std::optional<std::string_view> embedder_models, std::optional<std::string_view> home);
// The model cache directory: `value` when set, none when it is empty or "off",
// else under `home` when that is set and not empty, else below the working
// directory.
std::optional<std::string> cache_dir_setting(std::optional<std::string_view> value,
                                             std::optional<std::string_view> home);

// The usual install paths of the ONNX Runtime library, searched in this order.
inline constexpr const char* ORT_DYLIB_CANDIDATES[] = {"/usr/local/onnxruntime/lib/libonnxruntime.so",
                                                       "/usr/lib/libonnxruntime.so"};

// The runtime library to open: the operator's ORT_DYLIB_PATH (`given`),
// otherwise the first of `candidates` that exists; none leaves the choice to
// the loader's default (ml/ort_library.hpp). Each outcome but the last is
// logged. The caller hands the path to the loader.
std::optional<std::string> resolve_ort_dylib_path(const std::optional<std::string>& given,
                                                  std::span<const char* const> candidates = ORT_DYLIB_CANDIDATES);

// Decimal 0..65535 with an optional leading '+'; anything else gives DEFAULT_PORT.
std::uint16_t parse_port(std::optional<std::string_view> text) noexcept;

// The textual IP parse used for KAVO_EMBEDDERD_ADDRESS; the error is the reason text.
std::optional<boost::asio::ip::address> parse_ip(std::string_view text, std::string* reason = nullptr);

// Loopback always, unless the operator asks for all interfaces; an extra named
// interface is added beside it.
std::vector<boost::asio::ip::tcp::endpoint> listen_addrs(const std::optional<boost::asio::ip::address>& bind,
                                                         std::uint16_t port);

}  // namespace kavo::embedderd::config
