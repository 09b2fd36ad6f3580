#pragma once
// Opening a graph's session the one way the daemon does it: the options of
// session_options.hpp, the process environment, and the optimised graph saved
// by an earlier start when there is one.
#include <optional>
#include <string>

#include "common/result.hpp"
#include "kavo_embedder_lib/ml/ort.hpp"
#include "kavo_embedder_lib/ml/session_options.hpp"
#include "kavo_embedder_lib/ml/session_settings.hpp"

namespace kavo::ml {

// A session, and whether it was made from a graph saved by an earlier load.
// A saved graph's weights are mapped by the runtime for the session's life.
class ModelSession {
public:
    explicit ModelSession(ort::Session session, bool from_saved_graph = false)
        : session_(std::move(session)), from_saved_graph_(from_saved_graph) {}
    ModelSession(ModelSession&&) noexcept = default;
    ModelSession& operator=(ModelSession&&) noexcept = default;

    operator ort::SessionView() const noexcept { return session_; }  // implicit on purpose, like an owner
    // True when the session was made from a graph saved by an earlier load.
    bool from_saved_graph() const noexcept { return from_saved_graph_; }

private:
    ort::Session session_;
    bool from_saved_graph_;
};

// The session for the model file. A failure to create the session (or the
// environment) is wrapped in "Failed to load ONNX model from <path>"; earlier
// failures, a missing runtime library among them, are passed on as they are.
//
// With a cache directory, a saved graph that matches the model is used (a
// stale, truncated or unreadable one is saved again), and a load that had to
// optimise the model saves its graph for the next start. A cache that cannot
// be used costs one warning, and the model file is loaded as without one.
kavo::Result<ModelSession> open_session(const std::string& model_path, const SessionSettings& settings,
                                        SessionStepLog* log = nullptr);

}  // namespace kavo::ml
