#pragma once
// One JSON value from a client's request body, read under the bounds every
// body has whatever route it came to: fewer than StrictJsonReader::MAX_DEPTH
// levels of nesting, and values that may take only a few times the body's size
// in memory once built.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace kavo::jsonrpc_wire {

// The values kept from a body may take at most KEPT_BYTES_PER_BODY_BYTE bytes
// of memory per body byte plus KEPT_BYTES_FLOOR; beyond that the body is
// refused like any other unreadable one. Ordinary requests stay below it: a
// text of a sentence or more takes about twice its bytes, a short one about 80
// bytes, so it takes ~200,000 one-letter texts or ~50,000 short documents
// written as objects to pass the floor. A body of empty objects, the worst
// case, would take ~32 times its size; a body of opening brackets, without the
// nesting bound, hundreds of times.
inline constexpr std::size_t KEPT_BYTES_PER_BODY_BYTE = 2;
inline constexpr std::size_t KEPT_BYTES_FLOOR = std::size_t{16} << 20;
std::size_t kept_value_bytes_limit(std::size_t body_bytes) noexcept;

// At least the number of JSON values in `body` (when it is JSON), from one
// quick pass over its bytes: every value but the outermost follows a `[`, `,`
// or `:`. Commas between members and those bytes inside strings count too,
// which only loosens the bound.
std::size_t values_at_most(std::string_view body) noexcept;

struct BodyValueError {
    std::string description;   // "<what> at line L column C"
    bool over_bounds = false;  // nesting or memory bound passed; the text itself may be valid JSON
};

// The body's one value; only JSON white space may follow it. Members repeated
// in an object keep their last occurrence.
kavo::Result<nlohmann::json, BodyValueError> parse_body_value(std::string_view body);

}  // namespace kavo::jsonrpc_wire
