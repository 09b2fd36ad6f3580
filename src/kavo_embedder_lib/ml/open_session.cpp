#include "kavo_embedder_lib/ml/open_session.hpp"

#include "kavo_embedder_lib/ml/elapsed.hpp"
#include "kavo_embedder_lib/ml/ort_env.hpp"

namespace kavo_embedder_lib::ml {

namespace {

// Times one step and tells the log, if there is one, before and after it.
class Step {
public:
    Step(SessionStepLog* log, SessionStep step) : log_(log), step_(step) {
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

}  // namespace

kavo::Result<ort::Session> open_session(const std::string& model_path, int intra_op_threads, SessionStepLog* log) {
    const Step options_step(log, SessionStep::Options);
    auto options = ort::create_session_options();
    if (!options) return kavo::fail(std::move(options.error()));
    options_step.done();

    const Step threads_step(log, SessionStep::Threads);
    if (auto st = ort::set_intra_op_threads(*options, intra_op_threads); !st) return kavo::fail(std::move(st.error()));
    threads_step.done();

    const Step create_step(log, SessionStep::Create);
    const std::string context = "Failed to load ONNX model from " + model_path;
    auto env = ort_environment();
    if (!env) return kavo::fail(std::move(env.error()).context(context));
    auto session = ort::create_session(*env, model_path, *options);
    if (!session) return kavo::fail(std::move(session.error()).context(context));
    create_step.done();
    return session;
}

}  // namespace kavo_embedder_lib::ml
