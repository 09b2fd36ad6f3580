#pragma once
// Operating-system error texts as they appear inside our messages:
// "No such file or directory (os error 2)".
#include <string>
#include <system_error>

namespace kavo_embedder_lib::download {

std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& ec);

}  // namespace kavo_embedder_lib::download
