#include "kavo_embedderd/rpc/dispatch.hpp"

#include <array>
#include <exception>
#include <string_view>

#include "kavo_embedderd/methods/methods.hpp"
#include "kavo_embedderd/rpc/status_methods.hpp"
#include "logging/log.hpp"

namespace kavo_embedderd {

namespace rpc = kavo_embedder_lib::rpc;

namespace {

constexpr std::string_view LOG_TARGET = "kavo_embedderd::dispatch";

using MethodFn = rpc::MethodOutcome (*)(const EmbedderdState&, const nlohmann::json&, const kavo::CancelToken&);

struct MethodEntry {
    std::string_view name;
    MethodFn run;
};

const std::array<MethodEntry, 4> METHODS = {{
    {"info", [](const EmbedderdState& s, const nlohmann::json&, const kavo::CancelToken&) -> rpc::MethodOutcome {
         return info_result(s);
     }},
    {"health", [](const EmbedderdState& s, const nlohmann::json&, const kavo::CancelToken&) -> rpc::MethodOutcome {
         return health_result(s);
     }},
    {"embed", &methods::embed},
    {"rerank", &methods::rerank},
}};

rpc::MethodOutcome run_method(const EmbedderdState& state, const rpc::JsonRpcRequest& request,
                              const kavo::CancelToken& cancel) {
    for (const MethodEntry& entry : METHODS) {
        if (entry.name != request.method) continue;
        // Methods report failures as values; anything thrown still gets a reply.
        try {
            return entry.run(state, request.params, cancel);
        } catch (const std::exception& e) {
            KLOG_ERROR(LOG_TARGET, "method {} failed: {}", request.method, e.what());
            return std::unexpected(rpc::RpcError{rpc::INTERNAL_ERROR, "internal error"});
        }
    }
    return std::unexpected(rpc::RpcError{rpc::METHOD_NOT_FOUND, "Method not found: " + request.method});
}

}  // namespace

rpc::JsonRpcResponse dispatch(const EmbedderdState& state, rpc::JsonRpcRequest request,
                              const kavo::CancelToken& cancel) {
    rpc::MethodOutcome outcome = run_method(state, request, cancel);
    if (outcome) return rpc::success_response(std::move(request.id), std::move(*outcome));
    return rpc::JsonRpcResponse{std::move(request.id), std::nullopt, std::move(outcome.error())};
}

}  // namespace kavo_embedderd
