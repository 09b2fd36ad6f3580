/*
 * Builds the JSON text of an RPC request and takes apart the text of a response.
 * parse_rpc_envelope parses strictly, checks the envelope members in a fixed order, and returns
 * either the bare result value or an OpenRpcError. That error is one the peer sent, read by
 * read_error_object, or one made here for text that does not fit. The check helpers return nullopt
 * when a value fits and a description otherwise.
 */
#include "openrpc/envelope.hpp"

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "common/json_errors.hpp"
#include "common/json_write.hpp"
#include "openrpc/strict_json.hpp"

namespace kavo::openrpc {

namespace {

using Json = nlohmann::json;

// Repeated members are refused where the envelope gives them a meaning: at the top
// level and inside the error object. Elsewhere (inside "result" or unknown members)
// the last one wins, like any other JSON value.
bool envelope_duplicate(const std::vector<std::string>& path, const std::string& key) {
    if (path.empty()) return key == "jsonrpc" || key == "result" || key == "error" || key == "id";
    if (path.size() == 1 && path[0] == "error") return key == "code" || key == "message" || key == "data";
    return false;
}

std::optional<std::string> check_u64(const Json& v) {
    if (v.is_number_unsigned()) return std::nullopt;
    // is_number_integer holds for signed and unsigned values alike, so what arrives here is stored
    // as signed. Thus -1 is an invalid value, whereas 1.5 falls through to an invalid type.
    if (v.is_number_integer()) return fmt::format("invalid value: {}, expected u64", kavo::json::unexpected(v));
    return kavo::json::invalid_type(v, "u64");
}

std::optional<std::string> check_i64(const Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return std::nullopt;
    if (v.is_number_unsigned()) {
        // Comparing as unsigned avoids a wrap to negative: 9223372036854775807 fits, one more is
        // refused.
        if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return fmt::format("invalid value: {}, expected i64", kavo::json::unexpected(v));
    }
    return kavo::json::invalid_type(v, "i64");
}

// The error object, or a description of why it does not fit.
kavo::Result<OpenRpcError> read_error_object(const Json& e) {
    if (!e.is_object()) return kavo::fail(kavo::json::invalid_type(e, "struct JsonRpcError"));
    auto code = e.find("code");
    // The code is checked before the message, so an object lacking both is reported as missing
    // "code".
    if (code == e.end()) return kavo::fail(kavo::json::missing_field("code"));
    if (auto bad = check_i64(*code)) return kavo::fail(*bad);
    auto message = e.find("message");
    if (message == e.end()) return kavo::fail(kavo::json::missing_field("message"));
    if (!message->is_string()) return kavo::fail(kavo::json::invalid_type(*message, "a string"));
    std::optional<Json> data;
    // A null "data" is treated like an absent one.
    if (auto d = e.find("data"); d != e.end() && !d->is_null()) data = *d;
    return OpenRpcError::rpc(code->get<std::int64_t>(), message->get<std::string>(), std::move(data));
}

}  // namespace

// The envelope is written by hand, which fixes the member order as jsonrpc, method, params, id.
// The ordered_json type keeps the members of params in insertion order.
std::string encode_request(std::string_view method, const nlohmann::ordered_json& params, std::uint64_t id) {
    std::string out = R"({"jsonrpc":"2.0","method":)";
    kavo::json::append_string(out, method);
    out += R"(,"params":)";
    kavo::json::append(out, params);
    out += R"(,"id":)";
    out += std::to_string(id);
    out.push_back('}');
    return out;
}

kavo::Result<Json, OpenRpcError> parse_rpc_envelope(std::string_view text) {
    auto fail = [&](const std::string& why, bool with_position) {
        // Faults found once the text has parsed get end_position(text) appended; the message from
        // parse_strict is passed on without it.
        return std::unexpected(OpenRpcError::deserialization("Failed to parse response: " + why +
                                                             (with_position ? end_position(text) : "")));
    };
    auto doc = parse_strict(text, envelope_duplicate);
    if (!doc) return fail(doc.error().message(), false);
    if (!doc->is_object()) return fail(kavo::json::invalid_type(*doc, "struct JsonRpcResponse"), true);

    auto jsonrpc = doc->find("jsonrpc");
    if (jsonrpc == doc->end()) return fail(kavo::json::missing_field("jsonrpc"), true);
    if (!jsonrpc->is_string()) return fail(kavo::json::invalid_type(*jsonrpc, "a string"), true);

    auto id = doc->find("id");
    if (id == doc->end()) return fail(kavo::json::missing_field("id"), true);
    if (auto bad = check_u64(*id)) return fail(*bad, true);

    std::optional<OpenRpcError> rpc_error;
    // A null "error" counts as absent, so a response with both "error": null and a result
    // succeeds.
    if (auto e = doc->find("error"); e != doc->end() && !e->is_null()) {
        auto read = read_error_object(*e);
        if (!read) return fail(read.error().message(), true);
        rpc_error = std::move(*read);
    }
    // An error takes precedence: when a response carries both, the result is not looked at.
    if (rpc_error) return std::unexpected(std::move(*rpc_error));

    auto result = doc->find("result");
    // A null result is handled like a missing one, so a caller receives invalid_response and not a
    // null value.
    if (result == doc->end() || result->is_null())
        return std::unexpected(OpenRpcError::invalid_response("Response contains neither result nor error"));
    // The document is local and about to be destroyed, so moving the value out avoids copying a
    // possibly large tree.
    return std::move(*result);
}

}  // namespace kavo::openrpc
