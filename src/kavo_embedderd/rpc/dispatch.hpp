#pragma once
// Method dispatch: gives a parsed request its meaning and always answers.
#include <string_view>
#include <variant>

#include "common/cancel.hpp"
#include "kavo_embedder_lib/jsonrpc_wire/envelope.hpp"
#include "kavo_embedderd/rpc/method_table.hpp"
#include "kavo_embedderd/rpc/model_call.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo::embedderd::rpc {

// A call taken as far as it goes without a model: its outcome when its method
// needs none or it is refused, else its model's work, its params checked.
using PreparedCall = std::variant<kavo::jsonrpc_wire::MethodOutcome, ModelCallPtr>;

// Methods, matched byte for byte, are those of the method table. Any other
// name (`spec` null) is answered -32601 "Method not found: <name>". Reads and
// checks the params once; anything thrown is answered -32603.
PreparedCall prepare_call(const EmbedderdState& state, const MethodSpec* spec,
                          const kavo::jsonrpc_wire::JsonRpcRequest& request);

// Finishes a prepared call on the calling thread, running its model here.
// `method` names it in the log of a failure.
CallOutcome finish_here(const EmbedderdState& state, std::string_view method, PreparedCall call,
                        const kavo::CancelToken& cancel);

// The whole call on the calling thread. The reply carries the request's id
// unchanged. `embed` and `rerank` stop between inference runs once `cancel`
// is raised (-32000 "request cancelled"); `info` and `health` ignore it.
kavo::jsonrpc_wire::JsonRpcResponse dispatch(const EmbedderdState& state, kavo::jsonrpc_wire::JsonRpcRequest request,
                                             const kavo::CancelToken& cancel = {});

}  // namespace kavo::embedderd::rpc
