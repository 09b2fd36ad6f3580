#include "kavo_embedder_lib/ml/open_session.hpp"

#include <unistd.h>

#include "kavo_embedder_lib/ml/elapsed.hpp"
#include "kavo_embedder_lib/ml/ort_env.hpp"
#include "logging/log.hpp"

namespace kavo_embedder_lib::ml {

namespace {

constexpr const char* LOG_TARGET = "kavo_embedder_lib::ml";

// The session options that change the optimised graph, as a saved graph's
// record names them. The optimisation level is the runtime's default (all
// levels). Threads and prepacking act when a session is created from the
// graph, so they are not part of it.
constexpr const char* GRAPH_OPTIONS = "optimization=all";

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

kavo::Result<ort::SessionOptions> full_options(const SessionSettings& s) {
    auto options = base_options(s);
    if (!options) return options;
    if (auto st = ort::set_intra_op_threads(*options, s.intra_op_threads); !st) return kavo::fail(std::move(st.error()));
    return options;
}

kavo::Result<ModelSession> load_file(ort::EnvView env, const std::string& model_path, const SessionSettings& s) {
    auto options = full_options(s);
    if (!options) return kavo::fail(std::move(options.error()));
    auto session = ort::create_session(env, model_path, *options);
    if (!session) return kavo::fail(std::move(session.error()));
    return ModelSession(std::move(*session));
}

// The saved graph, mapped, with its weights used in place.
kavo::Result<ModelSession> load_saved(ort::EnvView env, const std::string& graph_path, const SessionSettings& s) {
    auto graph = MappedFile::open(graph_path);
    if (!graph) return kavo::fail(std::move(graph.error()));
    auto options = full_options(s);
    if (!options) return kavo::fail(std::move(options.error()));
    for (const char* key : {"session.use_ort_model_bytes_directly", "session.use_ort_model_bytes_for_initializers"})
        if (auto st = ort::add_config_entry(*options, key, "1"); !st) return kavo::fail(std::move(st.error()));
    auto session = ort::create_session_from_bytes(env, (*graph)->bytes(), *options);
    if (!session) return kavo::fail(std::move(session.error()));
    // Creating the session read every weight once (the repacked ones are not
    // read again): leave in the resident set only what runs read.
    (*graph)->drop_resident();
    return ModelSession(std::move(*session), std::move(*graph));
}

// Loads the model file and has the runtime write its optimised graph to the
// cache's pending path.
kavo::Result<ModelSession> load_and_save(ort::EnvView env, const std::string& model_path, const SessionSettings& s,
                                         const std::string& save_path) {
    auto options = full_options(s);
    if (!options) return kavo::fail(std::move(options.error()));
    if (auto st = ort::add_config_entry(*options, "session.save_model_format", "ORT"); !st)
        return kavo::fail(std::move(st.error()));
    if (auto st = ort::set_optimized_model_path(*options, save_path); !st) return kavo::fail(std::move(st.error()));
    // The runtime warns that a graph optimised at the highest level may suit
    // only this CPU; the cache keys its graphs by CPU for that reason.
    if (auto st = ort::set_log_severity(*options, ORT_LOG_ERROR); !st) return kavo::fail(std::move(st.error()));
    ::unlink(save_path.c_str());
    auto session = ort::create_session(env, model_path, *options);
    if (!session) return kavo::fail(std::move(session.error()));
    return ModelSession(std::move(*session));
}

void warn_cache(const std::string& model_path, const kavo::Error& error) {
    KLOG_WARN(LOG_TARGET, "[ort] model cache not used for {}: {}; loaded the model file instead", model_path,
              error.message());
}

kavo::Result<ModelSession> load_through_cache(ort::EnvView env, const std::string& model_path,
                                              const SessionSettings& s) {
    auto cache = ModelCache::open(*s.model_cache_dir, model_path, GRAPH_OPTIONS);
    if (!cache) {
        auto plain = load_file(env, model_path, s);
        if (plain) warn_cache(model_path, cache.error());
        return plain;
    }
    if (auto saved = cache->saved_graph()) {
        auto session = load_saved(env, *saved, s);
        if (session) {
            KLOG_DEBUG(LOG_TARGET, "[ort] {} from its saved graph {}", model_path, *saved);
            return session;
        }
        KLOG_DEBUG(LOG_TARGET, "[ort] saved graph {} unusable ({}); saving it again", *saved,
                   session.error().message());
        cache->discard();
    }
    auto session = load_and_save(env, model_path, s, cache->pending_path());
    if (!session) {
        ::unlink(cache->pending_path().c_str());
        // A model the runtime cannot load fails the same way without the
        // cache, and that failure is the one to report.
        auto plain = load_file(env, model_path, s);
        if (plain) warn_cache(model_path, session.error());
        return plain;
    }
    if (auto st = cache->commit(); !st) {
        ::unlink(cache->pending_path().c_str());
        warn_cache(model_path, st.error());
    } else {
        KLOG_DEBUG(LOG_TARGET, "[ort] saved the optimised graph of {}", model_path);
    }
    return session;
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
    if (auto st = ort::set_intra_op_threads(*options, settings.intra_op_threads); !st)
        return kavo::fail(std::move(st.error()));
    threads_step.done();

    const Step create_step(log, SessionStep::Create);
    const std::string context = "Failed to load ONNX model from " + model_path;
    auto env = ort_environment();
    if (!env) return kavo::fail(std::move(env.error()).context(context));
    auto session = settings.model_cache_dir ? load_through_cache(*env, model_path, settings)
                                            : load_file(*env, model_path, settings);
    if (!session) return kavo::fail(std::move(session.error()).context(context));
    create_step.done();
    return session;
}

}  // namespace kavo_embedder_lib::ml
