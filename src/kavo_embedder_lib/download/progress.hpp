#pragma once
// Progress of the start-up download, read by the start-up health document while
// the download runs. Writers hold the record's mutex only for the field updates.
#include <cstdint>
#include <string>
#include <utility>

#include "common/thread_annotations.hpp"

namespace kavo::download {

struct DownloadProgress {
    std::string current_file;  // "bge-small/model.onnx"
    std::uint64_t bytes_downloaded = 0;
    std::uint32_t files_done = 0;
    std::uint32_t files_total = 0;
    bool finished = false;
};

// Updates the record, when there is one to update.
template <typename F>
void report(kavo::Guarded<DownloadProgress>* progress, F&& update) {
    if (progress != nullptr) progress->with(std::forward<F>(update));
}

}  // namespace kavo::download
