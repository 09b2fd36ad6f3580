#include "kavo_embedder_lib/proc_client/socket_path.hpp"

#include <cstdlib>

#include "openrpc/utf8.hpp"

namespace kavo_embedder_lib::proc_client {

namespace {

std::optional<std::string_view> utf8_only(std::optional<std::string_view> v) {
    if (v && openrpc::utf8_error(*v)) return std::nullopt;
    return v;
}

std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string_view(v);
}

}  // namespace

std::string resolve_socket_path(std::optional<std::string_view> kavo_proc_socket, std::optional<std::string_view> home) {
    if (auto explicit_path = utf8_only(kavo_proc_socket)) return std::string(*explicit_path);
    std::string base(utf8_only(home).value_or("/tmp"));
    return base + "/kavo/var/sockets/kavo_proc/rpc.sock";
}

std::string socket_path_from_env() { return resolve_socket_path(env("KAVO_PROC_SOCKET"), env("HOME")); }

}  // namespace kavo_embedder_lib::proc_client
