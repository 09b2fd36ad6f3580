#pragma once
// The status line and header block of an HTTP/1.1 answer, appended to a string
// the connection reuses. The body goes out beside it in the same gather write.
#include <cstddef>
#include <string>

#include "http/types.hpp"

namespace kavo::http {

enum class ConnectionHeader : unsigned char { None, Close, KeepAlive };

// `with_length`: false for statuses that forbid a body (no Content-Length at all).
void append_h1_head(std::string& out, const Response& r, bool with_length, std::size_t content_length,
                    ConnectionHeader connection);

}  // namespace kavo::http
