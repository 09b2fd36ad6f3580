// The start-up pass over the download catalogue.
#include <string>
#include <utility>
#include <vector>

#include "kavo_embedder_lib/catalogue/catalogue.hpp"
#include "kavo_embedder_lib/download/download.hpp"
#include "kavo_embedder_lib/download/file_system.hpp"
#include "kavo_embedder_lib/download/progress.hpp"
#include "log/log.hpp"

namespace kavo::download {
namespace {

constexpr std::string_view LOG_TARGET = "kavo_embedder_lib::download";

struct MissingFile {
    std::string url;
    std::string path;
};

// Only final names count: a ".download" leftover does not make a file present,
// and an existing file is never checked for size or content.
std::vector<MissingFile> find_missing_files(const std::string& models_dir) {
    std::vector<MissingFile> missing;
    for (auto& config : catalogue::download_catalogue()) {
        for (auto& file : config.files) {
            std::string path = models_dir + "/" + std::string(config.name) + "/" + std::string(file.filename);
            if (!path_exists(path)) missing.push_back({std::move(file.url), std::move(path)});
        }
    }
    return missing;
}

}  // namespace

// Lists the missing files once, then fetches them one after another in catalogue order. Only a
// directory that cannot be created makes it return an error; a failed download is logged, counted
// and passed over, so a success status does not mean that every model is on disk.
kavo::Status ensure_models_downloaded(const std::string& models_dir, const DownloadOptions& options) {
    if (auto made = create_dir_all(models_dir); !made) return made;

    const std::vector<MissingFile> missing = find_missing_files(models_dir);
    const auto total = static_cast<std::uint32_t>(missing.size());
    report(options.progress, [total](DownloadProgress& p) {
        p.files_done = 0;
        p.files_total = total;
        // With nothing to fetch the pass is finished here, because the early return below skips
        // both later places that set the flag.
        p.finished = total == 0;
        p.current_file.clear();
        p.bytes_downloaded = 0;
    });
    if (total == 0) {
        KLOG_INFO(LOG_TARGET, "All model files already present — skipping download");
        return {};
    }
    KLOG_INFO(LOG_TARGET, "Downloading {} missing model file(s)…", total);

    for (const auto& file : missing) {
        const std::string parent = parent_dir(file.path);
        // A file name that itself contains a slash gets its subdirectories made too. Failure here
        // ends the whole pass, unlike a failed download.
        if (auto made = create_dir_all(parent.empty() ? models_dir : parent); !made) return made;
        auto downloaded = download_file(file.url, file.path, options);
        if (!downloaded) {
            KLOG_ERROR(LOG_TARGET, "Failed to download {}: {}", file.path, downloaded.error().message());
            kavo::count(options.failures);
            continue;
        }
        report(options.progress, [](DownloadProgress& p) {
            // Counts successes alone: with 3 files missing and 1 failed it stops at 2, and the
            // test below does not fire.
            ++p.files_done;
            if (p.files_done >= p.files_total) p.finished = true;
        });
    }
    // Needed after a failed download, when files_done stays below files_total and readers would
    // otherwise see the pass as still running.
    report(options.progress, [](DownloadProgress& p) { p.finished = true; });
    return {};
}

}  // namespace kavo::download
