/*
 * Turns a request body into a JsonRpcRequest by driving StrictJsonReader directly, without
 * building a JSON tree of the whole body first. The first byte picks the object or the list form,
 * and both fill the same struct. Errors travel as JsonReadFailure exceptions from wherever they
 * arise up to parse_request, which alone catches them and adds the position. The helpers share the
 * reader's position, so each must leave it just after what it has read.
 */
#include "kavo_embedder_lib/jsonrpc_wire/request_reader.hpp"

#include <optional>

#include "common/json_errors.hpp"
#include "kavo_embedder_lib/jsonrpc_wire/strict_json_reader.hpp"

namespace kavo::jsonrpc_wire {

namespace {

constexpr std::string_view REQUEST_TYPE = "struct JsonRpcRequest";
constexpr std::string_view REQUEST_AS_LIST = "struct JsonRpcRequest with 4 elements";

// The next value is not of the expected kind: name what was found instead.
// Scalars are read first so the position falls after them; containers are named
// from their opening bracket without being read.
[[noreturn]] void fail_invalid_type(StrictJsonReader& reader, std::string_view expected) {
    // Looks at the next byte without consuming it, so a missing value or a byte that starts no
    // JSON value gets a syntax error, not a type error.
    const int c = reader.peek_non_ws();
    if (c == StrictJsonReader::END) reader.fail_at_peek("EOF while parsing a value");
    if (c == '[') reader.fail(kavo::json::invalid_type(nlohmann::json::array(), expected));
    if (c == '{') reader.fail(kavo::json::invalid_type(nlohmann::json::object(), expected));
    const bool scalar = c == 'n' || c == 't' || c == 'f' || c == '"' || c == '-' || (c >= '0' && c <= '9');
    if (!scalar) reader.fail_at_peek("expected value");
    // A malformed scalar such as "nul" throws its own syntax error in here, before the type error
    // below is reached.
    const nlohmann::json found = reader.read_value();
    reader.fail(kavo::json::invalid_type(found, expected));
}

// Text read here does not pass through the reader's memory charge, so `jsonrpc` and `method` take
// nothing from the budget for kept values.
std::string read_string_value(StrictJsonReader& reader) {
    if (reader.peek_non_ws() == '"') {
        reader.eat();
        return reader.read_string_body();
    }
    fail_invalid_type(reader, "a string");
}

// Members may come in any order. The optionals record which were seen, apart from their value:
// "id":null fills `id` with a JSON null and so counts as present.
JsonRpcRequest read_request_object(StrictJsonReader& reader) {
    reader.enter_container();
    reader.eat();
    std::optional<std::string> jsonrpc;
    std::optional<nlohmann::json> id;
    std::optional<std::string> method;
    std::optional<nlohmann::json> params;

    bool first = true;
    std::string key;
    while (reader.next_member_key(first, key)) {
        // Called before the colon is read, so a repeated member is refused right after its key,
        // whatever value follows.
        auto refuse_repeat = [&](bool seen) {
            if (seen) reader.fail(kavo::json::duplicate_field(key));
        };
        if (key == "jsonrpc") {
            refuse_repeat(jsonrpc.has_value());
            reader.read_colon();
            jsonrpc = read_string_value(reader);
        } else if (key == "id") {
            refuse_repeat(id.has_value());
            reader.read_colon();
            id = reader.read_value();
        } else if (key == "method") {
            refuse_repeat(method.has_value());
            reader.read_colon();
            method = read_string_value(reader);
        } else if (key == "params") {
            refuse_repeat(params.has_value());
            reader.read_colon();
            params = reader.read_value();
        } else {
            reader.read_colon();
            reader.skip_value();  // checked, never built
        }
    }
    // Missing members are reported in declaration order, before the closing brace.
    if (!jsonrpc) reader.fail(kavo::json::missing_field("jsonrpc"));
    if (!id) reader.fail(kavo::json::missing_field("id"));
    if (!method) reader.fail(kavo::json::missing_field("method"));
    reader.leave_container();
    reader.eat();  // '}'
    // Moving out of the three required optionals relies on the missing-field checks above having
    // thrown when one was empty.
    return JsonRpcRequest{std::move(*jsonrpc), std::move(*id), std::move(*method),
                          params ? std::move(*params) : nlohmann::json()};
}

// Position decides the meaning: jsonrpc, id, method, then optional params. Length errors give the
// number of elements read so far, so ["2.0"] fails with length 1.
JsonRpcRequest read_request_list(StrictJsonReader& reader) {
    reader.enter_container();
    reader.eat();
    JsonRpcRequest request;
    bool first = true;
    if (!reader.next_element(first)) reader.fail(kavo::json::invalid_length(0, REQUEST_AS_LIST));
    request.jsonrpc = read_string_value(reader);
    if (!reader.next_element(first)) reader.fail(kavo::json::invalid_length(1, REQUEST_AS_LIST));
    request.id = reader.read_value();
    if (!reader.next_element(first)) reader.fail(kavo::json::invalid_length(2, REQUEST_AS_LIST));
    request.method = read_string_value(reader);
    // When the list ends after three elements, params keeps its default, a JSON null, as in the
    // object form.
    if (reader.next_element(first)) request.params = reader.read_value();
    reader.leave_container();

    // Three elements lead here with the bracket still unread. After a fourth, anything may follow,
    // so a fifth element and a trailing comma are told apart below.
    const int c = reader.peek_non_ws();
    if (c == ']') {
        reader.eat();
    } else if (c == ',') {
        reader.eat();
        reader.fail_at_peek(reader.peek_non_ws() == ']' ? "trailing comma" : "trailing characters");
    } else if (c == StrictJsonReader::END) {
        reader.fail_at_peek("EOF while parsing a list");
    } else {
        reader.fail_at_peek("trailing characters");
    }
    return request;
}

// No return is needed at the end, because fail_invalid_type always throws.
JsonRpcRequest read_request(StrictJsonReader& reader) {
    const int c = reader.peek_non_ws();
    if (c == '{') return read_request_object(reader);
    if (c == '[') return read_request_list(reader);
    fail_invalid_type(reader, REQUEST_TYPE);
}

}  // namespace

kavo::Result<JsonRpcRequest> parse_request(std::string_view body) {
    StrictJsonReader reader(body);
    // The budget must be set before reading starts, since values are charged against it as they
    // are built.
    reader.limit_kept_bytes(kept_value_bytes_limit(body.size()));
    try {
        JsonRpcRequest request = read_request(reader);
        if (reader.peek_non_ws() != StrictJsonReader::END) reader.fail_at_peek("trailing characters");
        return request;
    } catch (const JsonReadFailure& failure) {
        return kavo::fail(reader.describe(failure));
    }
}

}  // namespace kavo::jsonrpc_wire
