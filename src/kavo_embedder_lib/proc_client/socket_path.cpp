/*
 * Works out the process manager's socket path from two optional settings, treating text that is
 * not UTF-8 as unset.
 */
#include "kavo_embedder_lib/proc_client/socket_path.hpp"

#include "common/utf8.hpp"

namespace kavo::proc_client {

namespace {

std::optional<std::string_view> utf8_only(std::optional<std::string_view> v) {
    if (v && !kavo::utf8::is_valid(*v)) return std::nullopt;
    return v;
}

}  // namespace

std::string resolve_socket_path(std::optional<std::string_view> kavo_proc_socket,
                                std::optional<std::string_view> home) {
    if (auto explicit_path = utf8_only(kavo_proc_socket)) return std::string(*explicit_path);
    // Only an unset or invalid home gives /tmp; an empty one stays empty, so the path starts at
    // the root: "/kavo/var/sockets/kavo_proc/rpc.sock".
    std::string base(utf8_only(home).value_or("/tmp"));
    return base + "/" + SOCKET_BELOW_HOME;
}

}  // namespace kavo::proc_client
