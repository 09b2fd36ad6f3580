/*
 * Reads one JSON value from a body under a memory budget derived from the body's size, and turns
 * the reader's exceptions into an error result.
 */
#include "kavo_embedder_lib/jsonrpc_wire/body_value.hpp"

#include "kavo_embedder_lib/jsonrpc_wire/strict_json_reader.hpp"

namespace kavo::jsonrpc_wire {

std::size_t kept_value_bytes_limit(std::size_t body_bytes) noexcept {
    // A 1 MiB body may keep 2 MiB + 16 MiB = 18 MiB.
    return KEPT_BYTES_PER_BODY_BYTE * body_bytes + KEPT_BYTES_FLOOR;
}

std::size_t values_at_most(std::string_view body) noexcept {
    // Starts at 1 for the outermost value: "[1,2]" gives 1 + 2 = 3.
    std::size_t n = 1;
    for (const char c : body) n += static_cast<std::size_t>(c == '[' || c == ',' || c == ':');
    return n;
}

kavo::Result<nlohmann::json, BodyValueError> parse_body_value(std::string_view body) {
    StrictJsonReader reader(body);
    reader.limit_kept_bytes(kept_value_bytes_limit(body.size()));
    try {
        nlohmann::json value = reader.read_value();
        if (reader.peek_non_ws() != StrictJsonReader::END) reader.fail_at_peek("trailing characters");
        return value;
    } catch (const JsonReadFailure& failure) {
        return std::unexpected(BodyValueError{reader.describe(failure), failure.over_bounds});
    }
}

}  // namespace kavo::jsonrpc_wire
