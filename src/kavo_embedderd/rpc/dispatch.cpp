#include "kavo_embedderd/rpc/dispatch.hpp"

#include <exception>
#include <utility>

#include "logging/log.hpp"

namespace kavo_embedderd {

namespace rpc = kavo_embedder_lib::rpc;

namespace {

constexpr std::string_view LOG_TARGET = "kavo_embedderd::dispatch";

// Methods report failures as values; anything thrown still gets a reply.
rpc::MethodOutcome internal_error(std::string_view method, const std::exception& e) {
    KLOG_ERROR(LOG_TARGET, "method {} failed: {}", method, e.what());
    return std::unexpected(rpc::RpcError{rpc::INTERNAL_ERROR, "internal error"});
}

}  // namespace

PreparedCall prepare_call(const EmbedderdState& state, const MethodSpec* spec, const rpc::JsonRpcRequest& request) {
    if (!spec)
        return rpc::MethodOutcome(
            std::unexpected(rpc::RpcError{rpc::METHOD_NOT_FOUND, "Method not found: " + request.method}));
    try {
        if (const auto* at_once = std::get_if<AnsweredAtOnce>(&spec->runs)) return rpc::MethodOutcome(at_once->answer(state));
        auto call = std::get<RunsOnModel>(spec->runs).check(state, request.params);
        if (!call) return rpc::MethodOutcome(std::unexpected(std::move(call.error())));
        return std::move(*call);
    } catch (const std::exception& e) {
        return internal_error(request.method, e);
    }
}

CallOutcome finish_here(const EmbedderdState& state, std::string_view method, PreparedCall call,
                        const kavo::CancelToken& cancel) {
    if (auto* outcome = std::get_if<rpc::MethodOutcome>(&call)) return {std::move(*outcome), std::nullopt};
    try {
        return std::get<ModelCallPtr>(call)->run_here(state, cancel);
    } catch (const std::exception& e) {
        return {internal_error(method, e), std::nullopt};
    }
}

rpc::JsonRpcResponse dispatch(const EmbedderdState& state, rpc::JsonRpcRequest request,
                              const kavo::CancelToken& cancel) {
    PreparedCall call = prepare_call(state, find_method(request.method), request);
    CallOutcome done = finish_here(state, request.method, std::move(call), cancel);
    return rpc::outcome_response(std::move(request.id), std::move(done.outcome));
}

}  // namespace kavo_embedderd
