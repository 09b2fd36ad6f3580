/*
 * Builds the options in two separately timed steps, feeding the first builder's result into a
 * second, so that a failure belongs to one step.
 */
#include "kavo_embedder_lib/ml/session_options.hpp"

#include <utility>

namespace kavo::ml {

ort::Result<ort::SessionOptions> make_session_options(const SessionSettings& s, SessionStepLog* log) {
    const TimedStep options_step(log, SessionStep::Options);
    ort::SessionOptionsBuilder options;
    if (!s.prepacking) options.config_entry(ort_config::DISABLE_PREPACKING, "1");
    auto made = options.finish();
    if (!made) return made;
    options_step.done();

    const TimedStep threads_step(log, SessionStep::Threads);
    ort::SessionOptionsBuilder threads(std::move(made));
    if (s.shared_threads)
        threads.shared_threads();
    else
        threads.intra_op_threads(s.intra_op_threads);
    made = threads.finish();
    // A failed step is never marked done, so the log hears only its start.
    if (made) threads_step.done();
    return made;
}

}  // namespace kavo::ml
