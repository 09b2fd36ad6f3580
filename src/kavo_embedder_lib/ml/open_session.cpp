#include "kavo_embedder_lib/ml/open_session.hpp"

#include <utility>

#include "kavo_embedder_lib/ml/cached_load.hpp"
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

kavo::Result<ort::SessionOptions> base_options(const SessionSettings& s) {
    auto options = ort::create_session_options();
    if (!options) return kavo::fail(std::move(options.error()));
    if (!s.prepacking) {
        if (auto st = ort::add_config_entry(*options, "session.disable_prepacking", "1"); !st)
            return kavo::fail(std::move(st.error()));
    }
    return options;
}

kavo::Status set_threads(ort::SessionOptions& options, const SessionSettings& s) {
    if (s.shared_threads) return ort::use_shared_threads(options);
    return ort::set_intra_op_threads(options, s.intra_op_threads);
}

kavo::Result<ort::SessionOptions> full_options(const SessionSettings& s) {
    auto options = base_options(s);
    if (!options) return options;
    if (auto st = set_threads(*options, s); !st) return kavo::fail(std::move(st.error()));
    return options;
}

kavo::Result<ModelSession> load_file(ort::EnvView env, const std::string& model_path, const SessionSettings& s) {
    auto options = full_options(s);
    if (!options) return kavo::fail(std::move(options.error()));
    auto session = ort::create_session(env, model_path, *options);
    if (!session) return kavo::fail(std::move(session.error()));
    return ModelSession(std::move(*session));
}

// The saved graph: the runtime maps its data file and uses the weights there,
// repacked ones included, in place.
kavo::Result<ModelSession> load_saved(ort::EnvView env, const std::string& graph_path, const SessionSettings& s) {
    auto options = full_options(s);
    if (!options) return kavo::fail(std::move(options.error()));
    auto session = ort::create_session(env, graph_path, *options);
    if (!session) return kavo::fail(std::move(session.error()));
    return ModelSession(std::move(*session), true);
}

}  // namespace

kavo::Result<ModelSession> open_session(const std::string& model_path, const SessionSettings& settings,
                                        SessionStepLog* log) {
    // The steps the load log times. Options and threads are set here once to
    // report their failures in order; every session below is made from its
    // own copy of the same options.
    const Step options_step(log, SessionStep::Options);
    auto options = base_options(settings);
    if (!options) return kavo::fail(std::move(options.error()));
    options_step.done();

    const Step threads_step(log, SessionStep::Threads);
    if (auto st = set_threads(*options, settings); !st) return kavo::fail(std::move(st.error()));
    threads_step.done();

    const Step create_step(log, SessionStep::Create);
    const std::string context = "Failed to load ONNX model from " + model_path;
    auto env = ort_environment();
    if (!env) return kavo::fail(std::move(env.error()).context(context));
    const SessionMakers make{
        .from_model_file = [&] { return load_file(*env, model_path, settings); },
        .from_saved_graph = [&](const std::string& graph) { return load_saved(*env, graph, settings); },
    };
    auto session = settings.model_cache_dir ? load_through_cache(model_path, settings, make) : make.from_model_file();
    if (!session) return kavo::fail(std::move(session.error()).context(context));
    create_step.done();
    return session;
}

}  // namespace kavo_embedder_lib::ml
