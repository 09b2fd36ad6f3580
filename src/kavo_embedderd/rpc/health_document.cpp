/*
 * Builds the health reply from a StartupStatus. health_document asks models_ready first: while
 * that is false it assembles a progress document from the phase and two snapshots, and afterwards
 * it hands out one constant ready document. The two handlers wrap such a body in a 200 JSON
 * response, the second without needing a status.
 */
#include "kavo_embedderd/rpc/health_document.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "common/json_write.hpp"
#include "kavo_embedder_lib/download/progress.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo::embedderd::rpc {

namespace {

// Binary megabytes: 1572864 bytes downloaded are shown as 1.5.
constexpr double BYTES_PER_MB = 1048576.0;

std::string startup_document(const StartupStatus& status) {
    namespace download = kavo::download;
    const std::string_view phase = phase_name(status.phase());
    const download::DownloadProgress fetched = status.download.snapshot();
    const ModelLoadProgress loaded = status.model_load.snapshot();

    // Each entry must stay a pair that starts with a string, as nlohmann::json makes an object
    // only of such pairs and an array of other lists.
    const nlohmann::json document = {
        {"download_progress",
         {
             {"bytes_downloaded", fetched.bytes_downloaded},
             {"bytes_mb", static_cast<double>(fetched.bytes_downloaded) / BYTES_PER_MB},
             {"current_file", fetched.current_file},
             {"files_done", fetched.files_done},
             {"files_total", fetched.files_total},
             {"finished", fetched.finished},
         }},
        {"model_load_progress",
         {
             {"last_loaded", loaded.last_loaded},
             {"models_done", loaded.models_done},
             {"models_total", loaded.models_total},
         }},
        {"phase", phase},
        {"service", SERVICE_NAME},
        {"status", "starting"},
        {"version", SERVICE_VERSION},
    };
    return kavo::json::dump(document);
}

const std::string& ready_document() {
    // Serialized once, on the first call; initialization of a function-local static is
    // thread-safe, and later calls share the string by reference.
    static const std::string ready = kavo::json::dump(nlohmann::json{
        {"service", SERVICE_NAME},
        {"status", "ok"},
        {"version", SERVICE_VERSION},
    });
    return ready;
}

kavo::http::Response json_response(std::string body) {
    kavo::http::Response reply;
    reply.status = 200;
    reply.content_type = "application/json";
    reply.body = std::move(body);
    return reply;
}

}  // namespace

std::string health_document(const StartupStatus& status) {
    if (status.models_ready()) return ready_document();
    return startup_document(status);
}

kavo::http::Response health_json_handler(const StartupStatus& status) { return json_response(health_document(status)); }

kavo::http::Response ready_health_json_handler() { return json_response(ready_document()); }

}  // namespace kavo::embedderd::rpc
