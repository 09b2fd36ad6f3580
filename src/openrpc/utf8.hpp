#pragma once
// Strict and lossy UTF-8 decoding of peer bytes.
#include <optional>
#include <string>
#include <string_view>

namespace openrpc {

// Why `bytes` is not valid UTF-8 ("invalid utf-8 sequence of 1 bytes from index 3",
// "incomplete utf-8 byte sequence from index 7"), or nothing when it is.
std::optional<std::string> utf8_error(std::string_view bytes);

// `bytes` with each invalid sequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace openrpc
