#pragma once
// The process-wide ONNX Runtime environment: created once, never released.
#include "common/result.hpp"
#include "kavo_embedder_lib/ml/ort.hpp"

namespace kavo::ml {

// One intra-op thread pool for the whole process, shared by every session
// opened with SessionSettings::shared_threads: a run's parallelism is the
// pool's size, and concurrent runs share its threads instead of each bringing
// its own, so the process never has more compute threads than it asked for.
struct SharedThreadPool {
    int threads = 1;        // the caller of a run counts as one of them
    bool spinning = false;  // idle pool threads spin (faster hand-offs) or block
};

// Gives the environment a shared pool. Must come before the environment is
// first made; later calls change nothing. Without it the environment has
// none, and sessions bring their own threads.
void configure_shared_thread_pool(SharedThreadPool pool);

// Creates the environment ahead of the loader threads and logs how long it
// took. Its outcome is ignored; a failure shows up again when a model loads.
void init_ort_environment();

// The environment, created on the first call (with the runtime's defaults,
// name "default", and the shared pool when one was configured). This is where a missing or too old
// runtime library is first reported.
kavo::Result<ort::EnvView> ort_environment();

}  // namespace kavo::ml
