#include "kavo_embedder_lib/ml/ort_env.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "kavo_embedder_lib/ml/elapsed.hpp"
#include "log/log.hpp"

namespace kavo::ml {

namespace {
constexpr const char* LOG_TARGET = "kavo_embedder_lib::ml";

std::mutex pool_mu;
std::optional<SharedThreadPool> shared_pool;  // guarded by pool_mu; read once, when the environment is made

kavo::Result<OrtEnv*> create_env(const ort::OrtFunctions& f, const std::optional<SharedThreadPool>& pool) {
    OrtEnv* raw = nullptr;
    if (!pool) {
        if (auto st = ort::check(f.CreateEnv(ORT_LOG_WARNING, "default", &raw)); !st)
            return kavo::fail(std::move(st.error()));
        return raw;
    }
    OrtThreadingOptions* options = nullptr;
    if (auto st = ort::check(f.CreateThreadingOptions(&options)); !st) return kavo::fail(std::move(st.error()));
    // The inter-op pool only serves graphs run in parallel mode, which ours are not: no threads for it.
    auto st = ort::check(f.SetGlobalIntraOpNumThreads(options, pool->threads));
    if (st) st = ort::check(f.SetGlobalInterOpNumThreads(options, 1));
    if (st) st = ort::check(f.SetGlobalSpinControl(options, pool->spinning ? 1 : 0));
    if (st) st = ort::check(f.CreateEnvWithGlobalThreadPools(ORT_LOG_WARNING, "default", options, &raw));
    f.ReleaseThreadingOptions(options);  // the environment keeps its own copy
    if (!st) return kavo::fail(std::move(st.error()));
    return raw;
}

}  // namespace

void configure_shared_thread_pool(SharedThreadPool pool) {
    std::lock_guard lock(pool_mu);
    shared_pool = pool;
}

kavo::Result<ort::EnvView> ort_environment() {
    static std::once_flag once;
    // Never released: sessions may live until the very end of the process, and
    // the environment has to outlive every one of them.
    static kavo::Result<ort::EnvView> env = kavo::fail("ONNX Runtime environment not created");
    std::call_once(once, [] {
        auto fr = ort::ort_functions();
        if (!fr) {
            env = kavo::fail(fr.error());
            return;
        }
        // Newer runtimes start a usage-reporting client with the environment
        // unless told not to; an operator's own setting wins.
        setenv("ORT_DISABLE_TELEMETRY", "1", 0);
        std::optional<SharedThreadPool> pool;
        {
            std::lock_guard lock(pool_mu);
            pool = shared_pool;
        }
        auto raw = create_env(**fr, pool);
        if (!raw)
            env = kavo::fail(std::move(raw.error()));
        else
            env = ort::EnvView(*raw);
    });
    return env;
}

void init_ort_environment() {
    KLOG_INFO(LOG_TARGET, "[ort] pre-warming ORT global environment...");
    Stopwatch sw;
    if (ort_environment()) KLOG_INFO(LOG_TARGET, "[ort] ORT environment ready in {:.1f}s", sw.seconds());
}

}  // namespace kavo::ml
