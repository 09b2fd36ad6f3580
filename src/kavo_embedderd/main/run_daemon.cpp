#include "kavo_embedderd/main/run_daemon.hpp"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/signal_set.hpp>

#include "common/endpoint_text.hpp"
#include "common/os/usable_cpus.hpp"
#include "http/server.hpp"
#include "kavo_embedder_lib/api/stats.hpp"
#include "kavo_embedder_lib/download/download.hpp"
#include "kavo_embedder_lib/loaders/loaders.hpp"
#include "kavo_embedder_lib/log_setup/init_tracing.hpp"
#include "kavo_embedder_lib/ml/inference_settings.hpp"
#include "kavo_embedder_lib/ml/ort_env.hpp"
#include "kavo_embedder_lib/ml/ort_library.hpp"
#include "kavo_embedder_lib/ml/reranker.hpp"
#include "kavo_embedder_lib/proc_client/proc_client.hpp"
#include "kavo_embedderd/config/config.hpp"
#include "kavo_embedderd/main/blocking_job.hpp"
#include "kavo_embedderd/main/parallel_load.hpp"
#include "kavo_embedderd/rpc/app_ctx.hpp"
#include "kavo_embedderd/rpc/routes.hpp"
#include "kavo_embedderd/serving/inference_service.hpp"
#include "kavo_embedderd/state/state.hpp"
#include "log/log.hpp"

namespace kavo::embedderd {

namespace {

namespace catalogue = kavo::catalogue;
using boost::asio::ip::tcp;
using kavo::proc_client::ProcClient;

constexpr const char* LOG_TARGET = "kavo_embedderd";
const std::vector<std::string> INIT_TAGS = {"init"};

void milestone(ProcClient& proc, const char* src, std::string content) { proc.log(src, std::move(content), INIT_TAGS); }

// "Q1 (Fast)" for every loaded model, in the map's own order.
std::vector<std::string> model_list(const EmbedderMap& map) {
    std::vector<std::string> out;
    for (const auto& [model, _] : map)
        out.push_back(fmt::format("Q{} ({})", catalogue::quality(model), catalogue::description(model)));
    return out;
}

// The parallelism of one run: the setting, capped by the CPUs this process may
// use (0: all of them). More threads than CPUs makes every run slower (the
// runtime's threads wait for each other), not faster.
int run_threads(int setting, unsigned cpus) {
    const int usable = static_cast<int>(cpus);
    if (setting > usable)
        KLOG_WARN(LOG_TARGET,
                  "KAVO_EMBEDDERD_INTRA_THREADS is {} but this process may use {} CPU(s): runs use {} threads", setting,
                  cpus, cpus);
    return setting <= 0 ? usable : std::min(setting, usable);
}

kavo::Status listen_all(kavo::http::Server& server, const std::vector<tcp::endpoint>& addrs, const char* suffix) {
    for (const auto& addr : addrs) {
        if (auto st = server.listen(addr); !st) return st;
        KLOG_INFO(LOG_TARGET, "Listening on http://{}{}", kavo::endpoint_text(addr), suffix);
    }
    return {};
}

// Waits for SIGINT or SIGTERM, then starts the graceful shutdown. Installed only
// in the final phase: before that both signals keep their default action.
std::shared_ptr<boost::asio::signal_set> install_signal_task(boost::asio::io_context& io, kavo::http::Server& server) {
    auto signals = std::make_shared<boost::asio::signal_set>(io);
    boost::system::error_code ec;
    signals->add(SIGTERM, ec);
    if (ec) {
        KLOG_WARN(LOG_TARGET, "failed to install SIGTERM handler");
        return signals;
    }
    signals->add(SIGINT, ec);
    if (ec) {
        KLOG_WARN(LOG_TARGET, "failed to install Ctrl+C handler");
        return signals;
    }
    signals->async_wait([&server](const boost::system::error_code& err, int signo) {
        if (err) return;
        if (signo == SIGINT)
            KLOG_INFO(LOG_TARGET, "Received SIGINT, shutting down...");
        else
            KLOG_INFO(LOG_TARGET, "Received SIGTERM, shutting down...");
        server.shutdown();
    });
    return signals;
}

}  // namespace

kavo::Status run_daemon(boost::asio::io_context& io, boost::asio::thread_pool& blocking,
                        const config::Settings& settings) {
    kavo::log_setup::init_tracing(settings.tracing);
    for (const auto& [target, message] : settings.warnings) KLOG_WARN(target, "{}", message);
    KLOG_INFO(LOG_TARGET, "KavoEmbedderD - Loading models...");

    const std::string& models_dir = settings.models_dir;
    kavo::ml::ort::use_ort_library(config::resolve_ort_dylib_path(settings.ort_library_path));

    std::shared_ptr<ProcClient> proc = ProcClient::connect(io, settings.proc_socket_path);
    if (proc->connected())
        KLOG_INFO(LOG_TARGET, "Connected to kavo_proc for log forwarding");
    else
        KLOG_INFO(LOG_TARGET, "Kavo Proc not available — running standalone (log forwarding disabled)");

    const auto addrs = config::listen_addrs(settings.bind_address, settings.port);
    const auto& limits = settings.limits;

    // One server from the first bind to the exit: becoming ready changes only the
    // router behind its listeners, so a client that acts on the first "ok" at
    // once never meets a closed port.
    auto status = std::make_shared<StartupStatus>();
    kavo::http::Server server(io, rpc::make_startup_router(status), limits);
    if (auto st = listen_all(server, addrs, " (startup phase — loading models)"); !st) return st;

    // Download.
    status->set_phase(StartupPhase::DownloadingModels);
    milestone(*proc, "kavo_embedderd.init.model_download", "Checking/downloading models...");
    KLOG_INFO(LOG_TARGET, "Checking for missing models...");
    auto download_options = settings.download;
    download_options.progress = &status->download;
    download_options.failures = &status->degraded.download_failed;
    auto downloaded = run_blocking(blocking, [dir = models_dir, download_options] {
        return kavo::download::ensure_models_downloaded(dir, download_options);
    });
    if (!downloaded)
        KLOG_WARN(LOG_TARGET, "Failed to download some models: download thread panicked");
    else if (!*downloaded)
        KLOG_WARN(LOG_TARGET, "Failed to download some models: {}", downloaded->error().message());
    if (!downloaded || !*downloaded) status->degraded.download_failed.add();

    // One thread pool for every session's runs, sized to the CPUs we may use.
    const unsigned cpus = kavo::os::usable_cpus();
    kavo::ml::InferenceSettings inference = settings.inference;
    inference.session.shared_threads = true;
    inference.session.cache_fallbacks = &status->degraded.model_cache_fallback;
    const int threads = run_threads(inference.session.intra_op_threads, cpus);
    kavo::ml::configure_shared_thread_pool({.threads = threads, .spinning = settings.thread_spinning});

    // Embedders.
    status->set_phase(StartupPhase::LoadingEmbedderModels);
    milestone(*proc, "kavo_embedderd.init.model_load", "Loading embedder models...");
    KLOG_INFO(LOG_TARGET, "Loading all embedder models...");
    auto loaded = run_blocking(
        blocking, [dir = models_dir, &inference, status] { return parallel_load(dir, inference, status->model_load); });
    if (!loaded) return kavo::fail(std::move(loaded.error()).context("model loading thread panicked"));
    if (!*loaded) return kavo::fail(std::move(loaded->error()).context("model loading thread panicked"));
    EmbedderMap embedders = std::move(**loaded);
    if (embedders.empty()) return kavo::fail(fmt::format("No embedder models found in {}", models_dir));
    status->degraded.model_skipped.add(catalogue::ALL_MODELS.size() - embedders.size());
    const auto models = model_list(embedders);
    KLOG_INFO(LOG_TARGET, "Loaded {} embedder models: {}", embedders.size(), fmt::join(models, ", "));
    milestone(*proc, "kavo_embedderd.init.model_load",
              fmt::format("Embedder models ready: {}", fmt::join(models, ", ")));

    // Reranker.
    status->set_phase(StartupPhase::LoadingReranker);
    milestone(*proc, "kavo_embedderd.init.model_load", "Loading reranker model...");
    const auto reranker_started = std::chrono::steady_clock::now();
    auto reranker_job =
        run_blocking(blocking, [dir = models_dir, &inference] { return kavo::loaders::load_reranker(dir, inference); });
    std::shared_ptr<kavo::ml::OnnxReranker> reranker = reranker_job ? std::move(*reranker_job) : nullptr;
    if (reranker) {
        const std::chrono::duration<float> took = std::chrono::steady_clock::now() - reranker_started;
        status->model_load.with([&](ModelLoadProgress& p) { p.reranker_seconds = took.count(); });
    }
    // A loader that failed has said why; a loading job that ended abnormally has not.
    if (!reranker_job) KLOG_WARN(LOG_TARGET, "Failed to load reranker: {}", reranker_job.error().message());
    if (!reranker) status->degraded.reranker_unavailable.add();
    const char* reranker_state = reranker ? "loaded" : "not available";
    KLOG_INFO(LOG_TARGET, "Reranker: {}", reranker_state);
    milestone(*proc, "kavo_embedderd.init.model_load", reranker ? "Reranker ready" : "Reranker not available");

    auto state = std::make_shared<EmbedderdState>();
    state->embedders = std::move(embedders);
    state->reranker = std::move(reranker);
    state->max_inputs = settings.inference.max_inputs;
    std::shared_ptr<const EmbedderdState> frozen = state;

    // Declared before the service, so that calls still queued at shutdown count into it.
    auto request_metrics = std::make_shared<metrics::RequestMetrics>();
    // Where every call runs; it checks each model's sharing with a few short runs.
    auto service = std::make_shared<serving::InferenceService>(
        frozen, serving::ServingSettings{.threads = cpus,
                                         .max_waiting = settings.max_queued_calls,
                                         .schedule = {.target_run_time = settings.run_target},
                                         .share_runs = settings.micro_batching,
                                         .plan = settings.inference.batch_policy()});
    KLOG_INFO(LOG_TARGET, "inference: {} thread(s), runs on a shared pool of {}", cpus, threads);

    // Signals first, so that whoever has had an answer from the final router
    // may count on a graceful stop. Then the switch-over, then readiness: the
    // final router takes every request that starts from here on before any
    // health document can say "ok" (the flag before the phase, so no document
    // ever shows the phase "ready" while not ready). Connections already open
    // stay, and are served by it too.
    auto signals = install_signal_task(io, server);
    server.set_router(rpc::make_final_router(rpc::AppCtx{frozen, proc, service, request_metrics, status}));
    status->set_models_ready();
    status->set_phase(StartupPhase::Ready);
    milestone(*proc, "kavo_embedderd.init.model_load", "All models loaded — kavo_embedderd ready");
    for (const auto& addr : addrs) KLOG_INFO(LOG_TARGET, "Listening on http://{}", kavo::endpoint_text(addr));

    std::vector<std::string> listen;
    for (const auto& a : addrs) listen.push_back("http://" + kavo::endpoint_text(a));
    KLOG_INFO(LOG_TARGET, "service={} version={} models={} reranker={} memory={:.1f}MB listen={}", SERVICE_NAME,
              SERVICE_VERSION, fmt::join(models, ","), reranker_state,
              static_cast<double>(kavo::api::get_process_memory()) / 1048576.0, fmt::join(listen, ","));

    for (const auto& result : server.wait()) {
        if (!result) KLOG_WARN(LOG_TARGET, "listener task ended with error: {}", result.error().message());
    }
    signals->cancel();
    return {};
}

}  // namespace kavo::embedderd
