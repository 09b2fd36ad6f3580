#pragma once
// Operating-system errors as they appear inside our messages:
// "No such file or directory (os error 2)".
#include <string>
#include <system_error>

namespace kavo {

std::string os_error_text(int errnum);

// Codes of the system or generic category read as above; a code of any other
// category is its own message alone.
std::string os_error_text(const std::error_code& ec);

}  // namespace kavo
