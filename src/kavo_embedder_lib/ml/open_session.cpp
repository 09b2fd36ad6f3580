#include "kavo_embedder_lib/ml/open_session.hpp"

#include <utility>

#include "kavo_embedder_lib/ml/elapsed.hpp"
#include "kavo_embedder_lib/ml/graph_saver.hpp"
#include "kavo_embedder_lib/ml/model_cache.hpp"
#include "kavo_embedder_lib/ml/ort_env.hpp"
#include "logging/log.hpp"

namespace kavo_embedder_lib::ml {

namespace {

constexpr const char* LOG_TARGET = "kavo_embedder_lib::ml";

// The session options that change the saved graph, as its record names them.
// The optimisation level is the runtime's default (all levels). With
// prepacking on, the repacked weights are saved with the graph when the
// runtime saves them usably (see load_through_cache). Threads act when a
// session is created from the graph, so they are not part of it.
std::string graph_options(const SessionSettings& s) {
    return s.prepacking ? "optimization=all prepacked" : "optimization=all";
}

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

void warn_cache(const std::string& model_path, const kavo::Error& error) {
    KLOG_WARN(LOG_TARGET, "[ort] model cache not used for {}: {}; loaded the model file instead", model_path,
              error.message());
}

kavo::Result<ModelSession> load_through_cache(ort::EnvView env, const std::string& model_path,
                                              const SessionSettings& s) {
    auto cache = ModelCache::open(*s.model_cache_dir, model_path, graph_options(s));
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
    auto pending = cache->prepare_pending();
    if (!pending) {
        auto plain = load_file(env, model_path, s);
        if (plain) warn_cache(model_path, pending.error());
        return plain;
    }
    GraphSaveRequest request{.model_path = model_path,
                             .save_path = *pending,
                             .data_file = ModelCache::DATA_FILE,
                             .intra_op_threads = s.intra_op_threads,
                             .prepacking = s.prepacking,
                             .save_repacked = s.prepacking};
    auto saved = save_graph_in_child(s.graph_saver, request);
    if (!saved && request.save_repacked) {
        // The runtime may save repacked weights at offsets its kernels cannot
        // read (seen on widths that are not a multiple of 16); the graph
        // without them still saves parsing and optimising, and the weights
        // are repacked at each start instead.
        KLOG_INFO(LOG_TARGET, "[ort] saved graph of {} with repacked weights refused ({}); saving it without them",
                  model_path, saved.error().message());
        request.save_repacked = false;
        auto again = cache->prepare_pending();
        saved = again ? save_graph_in_child(s.graph_saver, request) : kavo::Status(kavo::fail(std::move(again.error())));
    }
    if (saved) saved = cache->commit();
    if (!saved) {
        cache->drop_pending();
        // A model the runtime cannot load fails the same way without the
        // cache, and that failure is the one to report.
        auto plain = load_file(env, model_path, s);
        if (plain) warn_cache(model_path, saved.error());
        return plain;
    }
    KLOG_DEBUG(LOG_TARGET, "[ort] saved the optimised graph of {}", model_path);
    // The saved graph is what this and every later start runs.
    const auto graph = cache->saved_graph();
    kavo::Error why("the entry just saved does not match its record");
    if (graph) {
        auto session = load_saved(env, *graph, s);
        if (session) return session;
        why = std::move(session.error());
    }
    cache->discard();
    auto plain = load_file(env, model_path, s);
    if (plain) warn_cache(model_path, why);
    return plain;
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
    auto session = settings.model_cache_dir ? load_through_cache(*env, model_path, settings)
                                            : load_file(*env, model_path, settings);
    if (!session) return kavo::fail(std::move(session.error()).context(context));
    create_step.done();
    return session;
}

}  // namespace kavo_embedder_lib::ml
