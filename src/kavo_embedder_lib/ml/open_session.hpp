#pragma once
// Opening a graph's session the one way the daemon does it: the runtime's
// default options, an explicit intra-op thread count, the process environment.
#include <optional>
#include <string>

#include "common/result.hpp"
#include "kavo_embedder_lib/ml/ort.hpp"

namespace kavo_embedder_lib::ml {

// The steps of opening a session, in the order they run.
enum class SessionStep { Options, Threads, Create };

// Hears about each step twice, for a load log that times them: before it
// (no seconds yet) and after it succeeded (with the seconds it took).
class SessionStepLog {
public:
    virtual void on_step(SessionStep step, std::optional<double> seconds) = 0;

protected:
    ~SessionStepLog() = default;
};

// The session for the model file. A failure to create the session (or the
// environment) is wrapped in "Failed to load ONNX model from <path>"; earlier
// failures, a missing runtime library among them, are passed on as they are.
kavo::Result<ort::Session> open_session(const std::string& model_path, int intra_op_threads,
                                        SessionStepLog* log = nullptr);

}  // namespace kavo_embedder_lib::ml
