/*
 * Each progress record is a function-local static, built once on the first call even when threads
 * race, and shared by later calls.
 */
#include "kavo_embedder_lib/download/progress.hpp"

namespace kavo_embedder_lib::download {

Guarded<DownloadProgress>& DOWNLOAD_PROGRESS() {
    static Guarded<DownloadProgress> record;
    return record;
}

Guarded<ModelLoadProgress>& MODEL_LOAD_PROGRESS() {
    static Guarded<ModelLoadProgress> record;
    return record;
}

}  // namespace kavo_embedder_lib::download
