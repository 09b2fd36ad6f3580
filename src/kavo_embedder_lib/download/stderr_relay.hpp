#pragma once
// Relays a child's standard error into our log, one line at a time.
#include <functional>
#include <string>
#include <string_view>

#include "common/os/unique_fd.hpp"

namespace kavo::download {

// Read `fd` to its end and call `on_line` for every non-empty line: lines end
// at LF, a CR right before the LF is dropped, white space is trimmed at both
// ends, and a last line without LF counts too. Relaying stops at a read error
// or at the first line that is not valid UTF-8; after such a line the rest of
// the stream is still read and discarded, so the writer never meets a closed
// pipe because of what it printed.
void relay_lines(int fd, const std::function<void(std::string_view)>& on_line);

// Start a detached thread that owns `fd` and logs each line at info level as
// "[curl {short_name}] {line}". It ends by itself when the stream closes.
void start_curl_stderr_relay(kavo::os::UniqueFd fd, std::string short_name);

}  // namespace kavo::download
