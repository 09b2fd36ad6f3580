#include "kavo_embedder_lib/ml/ort_env.hpp"

#include <cstdlib>
#include <mutex>

#include "kavo_embedder_lib/ml/elapsed.hpp"
#include "logging/log.hpp"

namespace kavo_embedder_lib::ml {

namespace {
constexpr const char* LOG_TARGET = "kavo_embedder_lib::ml";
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
        OrtEnv* raw = nullptr;
        auto st = ort::check((*fr)->CreateEnv(ORT_LOG_WARNING, "default", &raw));
        if (!st) env = kavo::fail(std::move(st.error()));
        else env = ort::EnvView(raw);
    });
    return env;
}

void init_ort_environment() {
    KLOG_INFO(LOG_TARGET, "[ort] pre-warming ORT global environment...");
    Stopwatch sw;
    if (ort_environment()) KLOG_INFO(LOG_TARGET, "[ort] ORT environment ready in {:.1f}s", sw.seconds());
}

}  // namespace kavo_embedder_lib::ml
