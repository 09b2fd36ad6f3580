#pragma once
// Reading one JSON-RPC request from an HTTP body.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "kavo_embedder_lib/rpc/envelope.hpp"

namespace kavo_embedder_lib::rpc {

// The kept values of a request (`id` and `params`) may take at most
// KEPT_BYTES_PER_BODY_BYTE bytes of memory per body byte plus KEPT_BYTES_FLOOR;
// beyond that the body is refused like any other unreadable one. Ordinary
// requests stay below it: a text of a sentence or more takes about twice its
// bytes, a short one about 80 bytes, so it takes ~200,000 one-letter texts or
// ~50,000 short documents written as objects to pass the floor. A body of empty
// objects, the worst case, would take ~32 times its size.
inline constexpr std::size_t KEPT_BYTES_PER_BODY_BYTE = 2;
inline constexpr std::size_t KEPT_BYTES_FLOOR = std::size_t{16} << 20;
std::size_t kept_value_bytes_limit(std::size_t body_bytes) noexcept;

// The body must hold exactly one request: an object with `jsonrpc` (any string),
// `id` (any value), `method` (a string) and optionally `params`, or an array of
// three or four elements read in that order. Unknown members are checked but not
// kept; a known member given twice is refused. Only JSON white space may follow the value.
// On failure: the description that follows "Parse error: ", ending with
// " at line L column C".
kavo::Result<JsonRpcRequest> parse_request(std::string_view body);

}  // namespace kavo_embedder_lib::rpc
