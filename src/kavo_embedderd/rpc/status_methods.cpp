/*
 * Reports which models are loaded, as JSON text built from the daemon's state on each call. Both
 * results read the embedder map and the reranker pointer and change neither.
 */
#include "kavo_embedderd/rpc/status_methods.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_write.hpp"

namespace kavo::embedderd::rpc {

namespace {

// "Q1, Q3": quality labels of the loaded embedders, sorted as text.
std::string loaded_model_labels(const EmbedderdState& state) {
    std::vector<std::string> labels;
    labels.reserve(state.embedders.size());
    for (const auto& [model, embedder] : state.embedders) {
        labels.push_back("Q" + std::to_string(kavo::catalogue::quality(model)));
    }
    // Sorting makes the text independent of the map's order: models of quality 3 and 1 give "Q1,
    // Q3". Text order equals numeric order only while the labels have one digit.
    std::sort(labels.begin(), labels.end());
    std::string joined;
    for (const auto& label : labels) {
        if (!joined.empty()) joined += ", ";
        joined += label;
    }
    return joined;
}

}  // namespace

// With no embedder loaded, models_loaded is an empty string, not null or absent.
kavo::jsonrpc_wire::RpcResult info_result(const EmbedderdState& state) {
    nlohmann::json info = {
        {"model_count", state.embedders.size()},
        {"models_loaded", loaded_model_labels(state)},
        {"reranker_available", state.reranker != nullptr},
        {"service", SERVICE_NAME},
        {"version", SERVICE_VERSION},
    };
    return {kavo::json::dump(info), 0};
}

kavo::jsonrpc_wire::RpcResult health_result(const EmbedderdState& state) {
    // Only embedders decide the status. A daemon with just the reranker loaded reports "degraded"
    // beside reranker_available true.
    const bool any_model = !state.embedders.empty();
    nlohmann::json health = {
        {"model_count", state.embedders.size()},
        {"models_loaded", any_model},
        {"reranker_available", state.reranker != nullptr},
        {"status", any_model ? "ok" : "degraded"},
    };
    return {kavo::json::dump(health), 0};
}

}  // namespace kavo::embedderd::rpc
