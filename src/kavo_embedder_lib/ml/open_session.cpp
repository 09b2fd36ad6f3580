#include "kavo_embedder_lib/ml/open_session.hpp"

#include <utility>

#include "kavo_embedder_lib/ml/cached_load.hpp"
#include "kavo_embedder_lib/ml/ort_env.hpp"

namespace kavo::ml {

namespace {

kavo::Result<ModelSession> load(ort::EnvView env, const std::string& path, const ort::SessionOptions& options,
                                bool saved_graph) {
    auto session = ort::create_session(env, path, options);
    if (!session) return kavo::fail(std::move(session.error()));
    return ModelSession(std::move(*session), saved_graph);
}

}  // namespace

kavo::Result<ModelSession> open_session(const std::string& model_path, const SessionSettings& settings,
                                        SessionStepLog* log) {
    // Every session below is made from these options: the runtime copies them
    // into each session it creates.
    auto options = make_session_options(settings, log);
    if (!options) return kavo::fail(std::move(options.error()));

    const TimedStep create_step(log, SessionStep::Create);
    const std::string context = "Failed to load ONNX model from " + model_path;
    auto env = ort_environment();
    if (!env) return kavo::fail(std::move(env.error()).context(context));
    const SessionMakers make{
        .from_model_file = [&] { return load(*env, model_path, *options, false); },
        // The saved graph: the runtime maps its data file and uses the
        // weights there, repacked ones included, in place.
        .from_saved_graph = [&](const std::string& graph) { return load(*env, graph, *options, true); },
    };
    auto session = settings.model_cache_dir ? load_through_cache(model_path, settings, make) : make.from_model_file();
    if (!session) return kavo::fail(std::move(session.error()).context(context));
    create_step.done();
    return session;
}

}  // namespace kavo::ml
