/*
 * Loads the catalogue's models in parallel and gathers the ones that succeed into a map. Each
 * loader thread owns a copy of the channel's sender and sends its result through it, while the
 * calling thread receives until the last sender is gone and then joins the threads. A model that
 * fails to load is logged and sends nothing, so the call still succeeds with a smaller map. The
 * progress record is shared by the threads and changed only through its guard.
 */
#include "kavo_embedderd/main/parallel_load.hpp"

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "common/channel.hpp"
#include "common/thread_annotations.hpp"
#include "kavo_embedder_lib/loaders/loaders.hpp"
#include "kavo_embedder_lib/ml/embedder.hpp"
#include "kavo_embedder_lib/ml/ort_env.hpp"
#include "log/log.hpp"

namespace kavo::embedderd {

namespace {

namespace catalogue = kavo::catalogue;
using Clock = std::chrono::steady_clock;
constexpr const char* LOG_TARGET = "kavo_embedderd";

// Whole seconds and the remainder are converted separately: 2.5 s becomes 2 + 500000000 / 1e9.
float seconds_since(Clock::time_point t0) {
    auto d = Clock::now() - t0;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
    return static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

struct Loaded {
    catalogue::EmbedderModel model;
    std::shared_ptr<kavo::ml::OnnxEmbedder> embedder;
    std::string label;
    float seconds;
};

// Takes the sender by value, so it is released when this function ends, on failure as well; the
// collector's loop relies on that to finish.
void load_one(catalogue::EmbedderModel model, const std::string& models_dir,
              const kavo::ml::InferenceSettings& settings, kavo::Guarded<ModelLoadProgress>& progress,
              kavo::Sender<Loaded> tx) {
    const std::string model_path = catalogue::model_path(models_dir, model);
    const std::string tokenizer_path = catalogue::tokenizer_path(models_dir, model);
    std::string label = catalogue::label(model);
    KLOG_INFO(LOG_TARGET, "[embedderd] START loading model: {}", label);
    const auto start = Clock::now();
    auto embedder = kavo::loaders::load_embedder(model_path, tokenizer_path, catalogue::max_seq_len(model), settings);
    const float secs = seconds_since(start);
    if (embedder) {
        // Only successful loads count, so models_done stays below models_total when a model fails.
        // The model's enum value is the index into embedder_seconds.
        progress.with([&](ModelLoadProgress& p) {
            p.models_done += 1;
            p.last_loaded = label;
            p.embedder_seconds[static_cast<std::size_t>(model)] = secs;
        });
        KLOG_INFO(LOG_TARGET, "[embedderd] DONE loading model: {} in {:.1f}s", label, secs);
        tx.send(Loaded{model, std::move(embedder), std::move(label), secs});
    } else {
        KLOG_WARN(LOG_TARGET, "[embedderd] FAILED to load model: {} after {:.1f}s", label, secs);
    }
}

}  // namespace

kavo::Result<EmbedderMap> parallel_load(std::string models_dir, const kavo::ml::InferenceSettings& settings,
                                        kavo::Guarded<ModelLoadProgress>& progress) {
    progress.with([](ModelLoadProgress& p) {
        p.models_done = 0;
        p.models_total = static_cast<std::uint32_t>(catalogue::ALL_MODELS.size());
    });
    const auto t0 = Clock::now();
    KLOG_INFO(LOG_TARGET, "[embedderd] Starting parallel load of {} models", catalogue::ALL_MODELS.size());

    // The process-wide environment is created here, before any loader exists.
    kavo::ml::init_ort_environment();

    // Room for every loader's result, so a loader never waits for the collector.
    auto channel = kavo::make_channel<Loaded>(catalogue::ALL_MODELS.size());
    std::vector<std::thread> threads;
    bool spawn_failed = false;
    {
        auto tx = std::move(channel.sender);
        for (auto model : catalogue::ALL_MODELS) try {
                // A thread that cannot be started throws std::system_error: the job fails.
                threads.emplace_back([model, dir = models_dir, &settings, &progress, sender = tx]() mutable {
                    // An exception leaving a thread's function would end the process; caught here,
                    // it costs only this model.
                    try {
                        load_one(model, dir, settings, progress, std::move(sender));
                    } catch (const std::exception& e) {
                        KLOG_ERROR(LOG_TARGET, "model loader thread failed: {}", e.what());
                    } catch (...) {
                        KLOG_ERROR(LOG_TARGET, "model loader thread failed");
                    }
                });
            } catch (const std::system_error&) {
                spawn_failed = true;
                break;
            }
    }  // the coordinator's own sender goes here, so the channel closes with the last loader
    // Loaders already started are waited for and their results dropped. Nobody receives here, but
    // the channel's capacity lets their sends complete.
    if (spawn_failed) {
        for (auto& t : threads) t.join();
        return kavo::fail("failed to spawn thread");
    }

    EmbedderMap loaded;
    Loaded msg{};
    // Results arrive in the order the loads finish, not in catalogue order.
    while (channel.receiver.receive(msg) == kavo::ReceiveStatus::Message) {
        KLOG_INFO(LOG_TARGET, "[embedderd] collected model {} ({:.1f}s)", msg.label, msg.seconds);
        loaded[msg.model] = std::move(msg.embedder);
    }
    for (auto& t : threads) t.join();
    KLOG_INFO(LOG_TARGET, "[embedderd] All {} models loaded in {:.1f}s total", loaded.size(), seconds_since(t0));
    return loaded;
}

}  // namespace kavo::embedderd
