#pragma once
// The service's JSON-RPC methods, one row each. Dispatch, the handler, usage
// records and metrics read what they know of a method from its row, so a
// method is added by adding its row (and, for requests of its own on
// /metrics, its endpoint line in request_metrics.hpp).
#include <cstdint>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "kavo_embedder_lib/jsonrpc_wire/envelope.hpp"
#include "kavo_embedderd/metrics/request_metrics.hpp"
#include "kavo_embedderd/rpc/model_call.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo::embedderd::rpc {

// A method answered on the thread that read the call: no model, no failure,
// params ignored.
struct AnsweredAtOnce {
    kavo::jsonrpc_wire::RpcResult (*answer)(const EmbedderdState& state);
};

// A method that reaches a model: its params are read and checked once, on the
// thread that read the call, and a call that passes runs on the inference pool.
struct RunsOnModel {
    kavo::Result<ModelCallPtr, kavo::jsonrpc_wire::RpcError> (*check)(const EmbedderdState& state,
                                                                      const nlohmann::json& params);
};

// What a successful result's item count stands for in the usage record.
enum class ResultItems : std::uint8_t {
    None,        // nothing
    Embeddings,  // vectors: the record's tokens_out and embeddings_processed
    Hits,        // hits: the record's embeddings_processed
};

struct MethodSpec {
    std::string_view name;       // matched byte for byte
    metrics::Endpoint endpoint;  // its requests on /metrics
    std::variant<AnsweredAtOnce, RunsOnModel> runs;
    // The usage record's words of input text named by the params; counted
    // before the checks, so also for calls they refuse.
    std::uint64_t (*words_in)(const nlohmann::json& params);
    ResultItems items;
};

// The row of a method name; null for any name that is not the service's own.
const MethodSpec* find_method(std::string_view name) noexcept;

}  // namespace kavo::embedderd::rpc
