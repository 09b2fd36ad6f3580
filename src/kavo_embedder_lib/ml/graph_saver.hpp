#pragma once
// Saving an optimised graph, in a process of its own.
//
// The session that writes a graph with its weights in a data file is left
// broken by the runtime (1.24.3): running it crashes, and releasing it frees a
// pointer into the library's read-only data. The files it wrote are whole, so
// the graph saver executable creates that session, and exits at once without
// touching it again; the caller loads the saved graph in a session of its own.
#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "kavo_embedder_lib/ml/session_settings.hpp"

namespace kavo::ml {

// What the saver is asked to do: optimise model_path and write the graph to
// save_path, its weights to a data file named data_file beside it, with the
// repacked weights too when save_repacked is set (and session.prepacking is
// on).
struct GraphSaveRequest {
    std::string model_path;
    std::string save_path;
    std::string data_file;
    // How the daemon runs its sessions (session_options.hpp). Of these the
    // saver takes the thread count and prepacking; its sessions have threads
    // of their own, as the saver has no shared pool.
    SessionSettings session;
    bool save_repacked = true;
    // The runtime library the saver opens: the one this process opened, as
    // it was named to the loader (ort_library.hpp).
    std::string runtime_library;
};

// How a run of the saver ended.
enum class SaverEnd { Saved, Failed, TimedOut };

struct SaverResult {
    SaverEnd end = SaverEnd::Failed;
    // Why it failed: the saver's error output, or how it ended.
    std::string message;
    bool saved() const { return end == SaverEnd::Saved; }
};

// Runs the saver executable in a process group of its own and waits for the
// process (not for its error pipe, which a stray child could hold open) for
// at most `limit`. Past the limit the group is killed and the saver reaped;
// once the saver has ended, whatever is left of its group is killed too, so
// nothing it started outlives the call. Its error output, when it fails,
// becomes the message.
SaverResult save_graph_in_child(const std::string& saver, const GraphSaveRequest& request,
                                std::chrono::milliseconds limit);

// The time a save of a model file of this size may take when no limit is set:
// a fixed part for starting the process and the runtime, and a part per byte
// of the model for saving it and checking it twice. A healthy save of the
// largest bench graph, four saving at once on two cores, takes a small part of
// it (see the README's model-cache section).
inline constexpr std::int64_t SAVE_LIMIT_BASE_SECONDS = 120;
inline constexpr std::int64_t SAVE_LIMIT_SECONDS_PER_100_MIB = 60;
std::chrono::milliseconds default_save_limit(std::uint64_t model_bytes);

// The saver executable's work, given its arguments (argv[1..]); returns the
// exit code on failure, and on success ends the process with code 0.
int run_graph_saver(int argc, char** argv);

// The saver installed beside the running executable, as the build and the
// install instructions place it: "<its directory>/kavo_embedderd_graph_saver";
// empty when the executable's path cannot be read.
std::string graph_saver_beside_this_program();

}  // namespace kavo::ml
