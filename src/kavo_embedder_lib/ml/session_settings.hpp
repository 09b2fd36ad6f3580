#pragma once
// How the daemon opens every inference session.
#include <chrono>
#include <optional>
#include <string>

#include "common/counter.hpp"

namespace kavo::ml {

inline constexpr int DEFAULT_INTRA_OP_THREADS = 4;

struct SessionSettings {
    // Intra-op threads of the session (0: the runtime's own choice).
    int intra_op_threads = DEFAULT_INTRA_OP_THREADS;
    // Runs on the environment's shared pool (configure_shared_thread_pool)
    // instead of intra_op_threads threads of the session's own.
    bool shared_threads = false;
    // Where optimised graphs are kept between starts (model_cache.hpp); none:
    // every start loads and optimises the model file.
    std::optional<std::string> model_cache_dir;
    // The executable that writes a graph into the cache (graph_saver.hpp);
    // empty: saved graphs are used, but no new graph is saved.
    std::string graph_saver;
    // How long one run of the saver may take before it is stopped and the
    // model file loaded instead; none: a limit that grows with the model
    // file's size (default_save_limit in graph_saver.hpp).
    std::optional<std::chrono::milliseconds> graph_save_limit;
    // Weights repacked for the matrix kernels when the session is created.
    // Off, the weights of a saved graph stay in the shared page cache instead
    // of a private copy, but fp32 results change in the last bits.
    bool prepacking = true;
    // Counts each model loaded from its file because the cache could not
    // serve it (a warning says why); none: not counted.
    kavo::Counter* cache_fallbacks = nullptr;
};

}  // namespace kavo::ml
