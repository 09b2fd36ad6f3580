#pragma once
// The session options every session of ours is made with, by the loader
// (open_session.hpp) and by the graph saver (graph_saver.hpp) alike, so that
// a saved graph is checked with the options that will run it.
#include <optional>

#include "kavo_embedder_lib/ml/elapsed.hpp"
#include "kavo_embedder_lib/ml/ort.hpp"
#include "kavo_embedder_lib/ml/session_settings.hpp"

namespace kavo::ml {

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

// Tells the log, if there is one, of a step when it is made and (done()) when
// the step succeeded, with the seconds since.
class TimedStep {
public:
    TimedStep(SessionStepLog* log, SessionStep step) : log_(log), step_(step) {
        if (log_) log_->on_step(step_, std::nullopt);
        watch_.restart();
    }
    void done() const {
        if (log_) log_->on_step(step_, watch_.seconds());
    }

private:
    SessionStepLog* log_;
    SessionStep step_;
    Stopwatch watch_;
};

// The runtime's defaults (every optimisation level), weights repacked unless
// the settings turn that off, then the threads: the environment's shared pool
// (shared_threads) or intra_op_threads of the session's own. `log` hears of
// the Options and Threads steps.
ort::Result<ort::SessionOptions> make_session_options(const SessionSettings& settings, SessionStepLog* log = nullptr);

}  // namespace kavo::ml
