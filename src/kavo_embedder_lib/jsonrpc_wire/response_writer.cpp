/*
 * Builds the response text by appending to one string, so a large result is not parsed or built
 * again.
 */
#include "kavo_embedder_lib/jsonrpc_wire/response_writer.hpp"

#include "common/json_write.hpp"

namespace kavo::jsonrpc_wire {

std::string serialize(const JsonRpcResponse& response) {
    std::string out;
    // Only a size hint; a long id or error message makes the string grow.
    out.reserve(64 + (response.result ? response.result->json.size() : 0));
    out += R"({"jsonrpc":"2.0","id":)";
    kavo::json::append(out, response.id);
    // When both result and error are set, the result wins.
    if (response.result) {
        out += R"(,"result":)";
        // An empty result text would leave "result": without a value, which is not JSON.
        out += response.result->json.empty() ? std::string_view("null") : std::string_view(response.result->json);
    } else {
        // A response always carries one of the two; an empty one reads as an internal error.
        const RpcError fallback{INTERNAL_ERROR, "internal error: empty response"};
        const RpcError& error = response.error ? *response.error : fallback;
        out += R"(,"error":{"code":)";
        out += std::to_string(error.code);
        out += R"(,"message":)";
        kavo::json::append_string(out, error.message);
        out += "}";
    }
    out += "}";
    return out;
}

}  // namespace kavo::jsonrpc_wire
