#pragma once
// Process-wide progress of the start-up download and model-load phases, read by
// the start-up health document. Writers hold a record's mutex only for the field
// updates; the two records are never locked together.
#include <cstdint>
#include <mutex>
#include <string>

namespace kavo_embedder_lib::download {

struct DownloadProgress {
    std::string current_file;  // "bge-small/model.onnx"
    std::uint64_t bytes_downloaded = 0;
    std::uint32_t files_done = 0;
    std::uint32_t files_total = 0;
    bool finished = false;
};

struct ModelLoadProgress {
    std::string last_loaded;  // label of the most recently loaded embedder
    std::uint32_t models_done = 0;
    std::uint32_t models_total = 0;
};

template <typename T>
class Guarded {
public:
    // Run f(record&) under the lock; keep f short and free of I/O.
    template <typename F>
    auto with(F&& f) {
        std::lock_guard lock(mu_);
        return f(value_);
    }
    T snapshot() {
        std::lock_guard lock(mu_);
        return value_;
    }

private:
    std::mutex mu_;
    T value_;  // guarded by mu_
};

Guarded<DownloadProgress>& DOWNLOAD_PROGRESS();
Guarded<ModelLoadProgress>& MODEL_LOAD_PROGRESS();

}  // namespace kavo_embedder_lib::download
