#pragma once
// Start-up provisioning of model files: every file of the download catalogue
// missing under the models directory is fetched with a `curl` child process,
// one after the other, while the progress record of the options tells the
// health document how far it got. Both calls block; the daemon runs them on its blocking pool.
#include <chrono>
#include <string>

#include "common/counter.hpp"
#include "common/result.hpp"
#include "kavo_embedder_lib/download/download_settings.hpp"
#include "kavo_embedder_lib/download/progress.hpp"

namespace kavo::download {

struct DownloadOptions {
    // Counts each file that failed or stalled; none: not counted.
    kavo::Counter* failures = nullptr;
    // How often a running download samples its temporary file's size.
    std::chrono::milliseconds poll_interval{std::chrono::seconds(2)};
    // A download whose temporary file has not grown for this long is stopped
    // and counts as failed. Checked at each sample, so it takes effect up to
    // one poll interval late.
    std::chrono::milliseconds stall_timeout{DEFAULT_STALL_TIMEOUT};
    // How long a stopped curl has to exit after SIGTERM before SIGKILL.
    std::chrono::milliseconds stop_grace{std::chrono::seconds(5)};
    // Where the files and bytes done so far are reported; none: not reported.
    kavo::Guarded<DownloadProgress>* progress = nullptr;
};

// Create the models directory, then download every missing catalogue file.
// A file that fails (or stalls) is logged, counted in options.failures and
// skipped; only a directory that cannot be created ends the run with an error.
kavo::Status ensure_models_downloaded(const std::string& models_dir, const DownloadOptions& options);

// Download `url` to `dest` through `dest` + ".download" and return `dest`.
kavo::Result<std::string> download_file(const std::string& url, const std::string& dest,
                                        const DownloadOptions& options);

}  // namespace kavo::download
