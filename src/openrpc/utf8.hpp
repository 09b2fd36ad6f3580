#pragma once
// Strict and lossy decoding of peer bytes, under the names this library's
// users know; the rules are the shared ones of common/utf8.hpp.
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace openrpc {

// Why `bytes` is not valid UTF-8 ("invalid utf-8 sequence of 1 bytes from index 3",
// "incomplete utf-8 byte sequence from index 7"), or nothing when it is.
inline std::optional<std::string> utf8_error(std::string_view bytes) { return kavo::utf8::first_error(bytes); }

// `bytes` with each invalid sequence replaced by one U+FFFD.
inline std::string utf8_lossy(std::string_view bytes) { return kavo::utf8::lossy(bytes); }

}  // namespace openrpc
