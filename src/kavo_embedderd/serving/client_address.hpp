#pragma once
// Who sent a request, as the usage record names it.
#include <string>

#include "http/types.hpp"

namespace kavo::embedderd::serving {

// The first comma-separated part of "x-forwarded-for", trimmed; else the trimmed
// "x-real-ip"; else the TCP peer's IP without port (IPv6 in compressed form).
// A header counts only when its first value is visible ASCII and tabs, and only
// when what is left after trimming is not empty.
std::string client_address(const kavo::http::Request& req);

}  // namespace kavo::embedderd::serving
