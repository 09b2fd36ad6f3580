#pragma once
// Where the process manager listens.
#include <optional>
#include <string>
#include <string_view>

namespace kavo::proc_client {

// Where the socket lies below the home directory when no path is given.
inline constexpr const char* SOCKET_BELOW_HOME = "kavo/var/sockets/kavo_proc/rpc.sock";

// `kavo_proc_socket` when set and valid UTF-8 (empty counts as set); otherwise
// `home` (or "/tmp" when unset or not UTF-8) + "/" + SOCKET_BELOW_HOME.
std::string resolve_socket_path(std::optional<std::string_view> kavo_proc_socket, std::optional<std::string_view> home);

}  // namespace kavo::proc_client
