/*
 * Takes a JSON-RPC request from its method row to a response in two stages. prepare_call settles
 * what needs no model: an unknown method, a method answered at once, or refused params; otherwise
 * it yields a checked ModelCall. finish_here passes a settled outcome through or runs the call on
 * the current thread. dispatch chains both, and a std::exception in either stage becomes an
 * internal-error outcome.
 */
#include "kavo_embedderd/rpc/dispatch.hpp"

#include <exception>
#include <utility>

#include "log/log.hpp"

namespace kavo::embedderd::rpc {

namespace wire = kavo::jsonrpc_wire;

namespace {

constexpr std::string_view LOG_TARGET = "kavo_embedderd::dispatch";

// Methods report failures as values; anything thrown still gets a reply.
wire::MethodOutcome internal_error(std::string_view method, const std::exception& e) {
    // The exception's text goes to the log only; the caller gets a fixed message without the
    // cause.
    KLOG_ERROR(LOG_TARGET, "method {} failed: {}", method, e.what());
    return std::unexpected(wire::RpcError{wire::INTERNAL_ERROR, "internal error"});
}

}  // namespace

PreparedCall prepare_call(const EmbedderdState& state, const MethodSpec* spec, const wire::JsonRpcRequest& request) {
    if (!spec)
        return wire::MethodOutcome(
            std::unexpected(wire::RpcError{wire::METHOD_NOT_FOUND, "Method not found: " + request.method}));
    try {
        if (const auto* at_once = std::get_if<AnsweredAtOnce>(&spec->runs))
            return wire::MethodOutcome(at_once->answer(state));
        auto call = std::get<RunsOnModel>(spec->runs).check(state, request.params);
        if (!call) return wire::MethodOutcome(std::unexpected(std::move(call.error())));
        return std::move(*call);
    } catch (const std::exception& e) {
        return internal_error(request.method, e);
    }
}

CallOutcome finish_here(const EmbedderdState& state, std::string_view method, PreparedCall call,
                        const kavo::CancelToken& cancel) {
    if (auto* outcome = std::get_if<wire::MethodOutcome>(&call)) return {std::move(*outcome), std::nullopt};
    try {
        return std::get<ModelCallPtr>(call)->run_here(state, cancel);
    } catch (const std::exception& e) {
        return {internal_error(method, e), std::nullopt};
    }
}

wire::JsonRpcResponse dispatch(const EmbedderdState& state, wire::JsonRpcRequest request,
                               const kavo::CancelToken& cancel) {
    // The request stays whole through both stages: prepare_call reads its method and params, and
    // finish_here holds a view of the method name for its log.
    PreparedCall call = prepare_call(state, find_method(request.method), request);
    CallOutcome done = finish_here(state, request.method, std::move(call), cancel);
    return wire::outcome_response(std::move(request.id), std::move(done.outcome));
}

}  // namespace kavo::embedderd::rpc
