#include "kavo_embedder_lib/ml/cached_load.hpp"

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <system_error>
#include <utility>

#include "kavo_embedder_lib/ml/graph_saver.hpp"
#include "kavo_embedder_lib/ml/mapped_file_fault.hpp"
#include "kavo_embedder_lib/ml/model_cache.hpp"
#include "kavo_embedder_lib/ml/ort_library.hpp"
#include "log/log.hpp"

namespace kavo::ml {

namespace {

constexpr const char* LOG_TARGET = "kavo_embedder_lib::ml";

// What one start learns about its cache once and tells once: the daemon
// starts once per process.
std::atomic<bool> DIRECTORY_REFUSAL_TOLD{false};
// Set when the cache's file system is full: nothing more is saved until the
// next start.
std::atomic<bool> SAVING_STOPPED{false};

// The session options that change the saved graph, as its record names them.
// The optimisation level is the runtime's default (all levels). With
// prepacking on, the repacked weights are saved with the graph when the
// runtime saves them usably (see the retry below). Threads act when a session
// is created from the graph, so they are not part of it.
std::string graph_options(const SessionSettings& s) {
    return s.prepacking ? "optimization=all prepacked" : "optimization=all";
}

void warn_cache(const std::string& model_path, const std::string& why) {
    KLOG_WARN(LOG_TARGET, "[ort] model cache not used for {}: {}; loaded the model file instead", model_path, why);
}

// The model file, loaded because the cache could not serve the model; each
// one that loads is counted (the warning that says why is the caller's).
kavo::Result<ModelSession> load_model_file_instead(const SessionSettings& s, const SessionMakers& make) {
    auto plain = make.from_model_file();
    if (plain) kavo::count(s.cache_fallbacks);
    return plain;
}

void stop_saving(const std::string& dir) {
    if (!SAVING_STOPPED.exchange(true))
        KLOG_WARN(LOG_TARGET,
                  "[ort] model cache {} has no space left: no more graphs are saved until the next start, and the "
                  "model files are loaded instead",
                  dir);
}

// The runtime library this process opened, for the saver to open the same one.
std::string runtime_library() {
    auto f = ort::ort_functions();
    return f ? (*f)->library_path : std::string();
}

std::uint64_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The data file's hash is checked while the runtime loads the graph (it maps
// the file and reads little of it at load), and the session is handed out only
// when the check passed.
kavo::Result<ModelSession> load_checked(ModelCache& cache, const std::string& graph_path, const SessionMakers& make,
                                        bool& damaged) {
    std::future<kavo::Status> check;
    try {
        check = std::async(std::launch::async, [&cache] { return cache.check_data(); });
    } catch (const std::system_error&) {
        // No thread to spare: check first, then load.
    }
    kavo::Status checked = check.valid() ? kavo::Status() : cache.check_data();
    if (!checked) {
        damaged = true;
        return kavo::fail(std::move(checked.error()));
    }
    auto session = make.from_saved_graph(graph_path);
    if (check.valid()) checked = check.get();
    if (!checked) {
        damaged = true;
        return kavo::fail(std::move(checked.error()));
    }
    return session;
}

}  // namespace

kavo::Result<ModelSession> load_through_cache(const std::string& model_path, const SessionSettings& s,
                                              const SessionMakers& make) {
    const std::string& dir = *s.model_cache_dir;
    // Sessions from saved graphs read the weights from mapped files.
    report_faults_on_mapped_files();
    auto cache = ModelCache::open(dir, model_path, graph_options(s));
    if (!cache) {
        auto plain = load_model_file_instead(s, make);
        if (plain) {
            if (cache.error().no_space) {
                stop_saving(dir);
            } else if (!cache.error().directory_refused) {
                warn_cache(model_path, cache.error().error.message());
            } else if (!DIRECTORY_REFUSAL_TOLD.exchange(true)) {
                KLOG_WARN(LOG_TARGET, "[ort] model cache not used: {}; the model files are loaded instead",
                          cache.error().error.message());
            }
        }
        return plain;
    }

    const auto found = cache->saved_graph();
    if (found.state == CacheLookup::State::Damaged) {
        KLOG_WARN(LOG_TARGET, "[ort] model cache entry of {} discarded: {}", model_path, found.why);
        cache->discard();
    } else if (found.state == CacheLookup::State::Usable) {
        bool damaged = false;
        auto session = load_checked(*cache, found.graph_path, make, damaged);
        if (session) {
            KLOG_DEBUG(LOG_TARGET, "[ort] {} from its saved graph {}", model_path, found.graph_path);
            return session;
        }
        if (damaged) {
            KLOG_WARN(LOG_TARGET, "[ort] model cache entry of {} discarded: {}", model_path, session.error().message());
        } else {
            KLOG_DEBUG(LOG_TARGET, "[ort] saved graph {} unusable ({}); saving it again", found.graph_path,
                       session.error().message());
        }
        cache->discard();
    }

    // Whatever is left of a stale entry goes before a new one is saved: it
    // would only take room (a process running from it keeps its bytes).
    cache->discard();
    if (SAVING_STOPPED.load()) return load_model_file_instead(s, make);
    if (!cache->has_room()) {
        auto plain = load_model_file_instead(s, make);
        if (plain) stop_saving(dir);
        return plain;
    }
    const auto limit = s.graph_save_limit.value_or(default_save_limit(file_size(model_path)));
    GraphSaveRequest request{.model_path = model_path,
                             .save_path = {},
                             .data_file = ModelCache::DATA_FILE,
                             .session = s,
                             .save_repacked = s.prepacking,
                             .runtime_library = runtime_library()};
    const auto save = [&]() -> SaverResult {
        auto pending = cache->prepare_pending();
        if (!pending) return {SaverEnd::Failed, pending.error().message()};
        request.save_path = *pending;
        return save_graph_in_child(s.graph_saver, request, limit);
    };
    auto saved = save();
    if (saved.end == SaverEnd::Failed && request.save_repacked && cache->has_room() && !cache->out_of_space()) {
        // The runtime may save repacked weights at offsets its kernels cannot
        // read (seen on widths that are not a multiple of 16); the graph
        // without them still saves parsing and optimising, and the weights
        // are repacked at each start instead.
        KLOG_INFO(LOG_TARGET, "[ort] saved graph of {} with repacked weights refused ({}); saving it without them",
                  model_path, saved.message);
        request.save_repacked = false;
        saved = save();
    }
    kavo::Status committed = saved.saved() ? cache->commit() : kavo::Status(kavo::fail(saved.message));
    if (!committed) {
        // A full file system shows as the saver's failure with the space gone,
        // or as a failed write of ours; what this start wrote goes either way.
        // Savers running at once fill the disk together, and one that fails
        // after the others have removed their files finds room again: once
        // the start has found the disk full, a failed save counts as that.
        const bool no_space =
            cache->out_of_space() || (saved.end == SaverEnd::Failed && (!cache->has_room() || SAVING_STOPPED.load()));
        cache->drop_pending();
        // A model the runtime cannot load fails the same way without the
        // cache, and that failure is the one to report.
        auto plain = load_model_file_instead(s, make);
        if (plain) {
            if (no_space)
                stop_saving(dir);
            else
                warn_cache(model_path, committed.error().message());
        }
        return plain;
    }
    KLOG_DEBUG(LOG_TARGET, "[ort] saved the optimised graph of {}", model_path);
    // The saved graph is what this and every later start runs; its files were
    // hashed a moment ago by commit().
    const auto graph = cache->saved_graph();
    std::string why = graph.why.empty() ? "the entry just saved does not match its record" : graph.why;
    if (graph.state == CacheLookup::State::Usable) {
        auto session = make.from_saved_graph(graph.graph_path);
        if (session) return session;
        why = session.error().message();
    }
    cache->discard();
    auto plain = load_model_file_instead(s, make);
    if (plain) warn_cache(model_path, why);
    return plain;
}

}  // namespace kavo::ml
