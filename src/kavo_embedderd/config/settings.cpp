#include "kavo_embedderd/config/settings.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "common/debug_quote.hpp"
#include "common/utf8.hpp"
#include "kavo_embedder_lib/download/download_settings.hpp"
#include "kavo_embedder_lib/ml/graph_saver.hpp"
#include "kavo_embedder_lib/logging/log_settings.hpp"
#include "kavo_embedder_lib/proc_client/socket_path.hpp"
#include "kavo_embedderd/config/config.hpp"

namespace kavo_embedderd::config {

namespace {

namespace ml = kavo_embedder_lib::ml;
namespace download = kavo_embedder_lib::download;
namespace logging = kavo_embedder_lib::logging;

constexpr const char* TARGET = "kavo_embedderd";

using Warnings = std::vector<std::pair<std::string, std::string>>;

// The value when it is set and valid UTF-8, without white space at either end.
std::optional<std::string> utf8_value(const Environment& env, const char* name) {
    auto v = env(name);
    if (!v || !kavo::utf8::is_valid(*v)) return std::nullopt;
    return std::string(kavo::utf8::trim_white_space(*v));
}

// A positive whole number no larger than max; anything else keeps the fallback.
std::size_t count(const Environment& env, const char* name, std::size_t fallback, std::size_t max) {
    auto v = utf8_value(env, name);
    if (!v) return fallback;
    return ml::parse_positive(*v, max).value_or(fallback);
}

std::string models_dir(const Environment& env) {
    auto utf8 = [&](const char* name) {
        auto v = env(name);
        return v && kavo::utf8::is_valid(*v) ? v : std::nullopt;
    };
    if (auto m = utf8("EMBEDDER_MODELS")) return *m;  // verbatim: an empty value is the root
    if (auto home = utf8("HOME")) return *home + "/kavo/var/embedder/models";
    return "./models";
}

std::optional<boost::asio::ip::address> bind_address(const Environment& env, Warnings& warnings) {
    auto value = utf8_value(env, "KAVO_EMBEDDERD_ADDRESS");
    if (!value || value->empty()) return std::nullopt;
    std::string reason;
    auto addr = parse_ip(*value, &reason);
    if (!addr)
        warnings.emplace_back(TARGET, fmt::format("KAVO_EMBEDDERD_ADDRESS={} is not a valid IP: {} — ignoring",
                                                  kavo::debug_quoted(*value), reason));
    return addr;
}

kavo::http::ServerLimits server_limits(const Environment& env, std::size_t descriptor_limit) {
    kavo::http::ServerLimits limits;
    limits.max_body_bytes = count(env, "KAVO_EMBEDDERD_MAX_BODY_BYTES", limits.max_body_bytes, SIZE_MAX);
    limits.max_buffered_body_bytes =
        count(env, "KAVO_EMBEDDERD_MAX_BUFFERED_BYTES", limits.max_buffered_body_bytes, SIZE_MAX);
    limits.max_buffered_answer_bytes =
        count(env, "KAVO_EMBEDDERD_MAX_BUFFERED_ANSWER_BYTES", limits.max_buffered_answer_bytes, SIZE_MAX);
    const std::size_t fd_room = descriptor_limit > 2 * RESERVED_DESCRIPTORS ? descriptor_limit - RESERVED_DESCRIPTORS
                                                                            : descriptor_limit / 2;
    limits.max_connections = count(env, "KAVO_EMBEDDERD_MAX_CONNECTIONS", std::min(DEFAULT_MAX_CONNECTIONS, fd_room),
                                   std::max<std::size_t>(fd_room, 1));
    limits.request_timeout_secs = static_cast<unsigned>(
        count(env, "KAVO_EMBEDDERD_REQUEST_TIMEOUT_SECS", limits.request_timeout_secs, 24 * 3600));
    return limits;
}

ml::InferenceSettings inference_settings(const Environment& env) {
    ml::InferenceSettings s;
    if (auto v = utf8_value(env, "KAVO_EMBEDDERD_INTRA_THREADS"))
        s.session.intra_op_threads = ml::parse_thread_count(*v).value_or(s.session.intra_op_threads);
    s.max_batch_tokens = count(env, "KAVO_EMBEDDERD_MAX_BATCH_TOKENS", s.max_batch_tokens, std::size_t{1} << 40);
    s.max_inputs = count(env, "KAVO_EMBEDDERD_MAX_INPUTS", s.max_inputs, std::size_t{1} << 40);
    auto cache_dir = env("KAVO_EMBEDDERD_MODEL_CACHE_DIR");
    auto home = env("HOME");
    s.session.model_cache_dir = ml::cache_dir_setting(cache_dir ? cache_dir->c_str() : nullptr,
                                                      home ? home->c_str() : nullptr);
    s.session.graph_saver = ml::graph_saver_beside_this_program();
    if (auto v = utf8_value(env, "KAVO_EMBEDDERD_GRAPH_SAVE_TIMEOUT_SECS"))
        if (auto secs = ml::parse_positive(*v, 7 * 24 * 3600)) s.session.graph_save_limit = std::chrono::seconds(*secs);
    if (auto v = utf8_value(env, "KAVO_EMBEDDERD_PREPACKING"))
        s.session.prepacking = ml::parse_switch(*v).value_or(s.session.prepacking);
    if (auto v = utf8_value(env, "KAVO_EMBEDDERD_LENGTH_BUCKETING"))
        s.length_bucketing = ml::parse_switch(*v).value_or(s.length_bucketing);
    return s;
}

download::DownloadOptions download_options(const Environment& env, Warnings& warnings) {
    download::DownloadOptions options;
    constexpr const char* name = "KAVO_EMBEDDERD_DOWNLOAD_STALL_SECS";
    auto raw = env(name);
    if (!raw) return options;
    if (auto secs = download::parse_stall_secs(*raw)) {
        options.stall_timeout = *secs;
    } else {
        warnings.emplace_back("kavo_embedder_lib::download",
                              fmt::format("{}={} is not a positive number of seconds — using {}", name,
                                          kavo::debug_quoted(*raw), download::DEFAULT_STALL_TIMEOUT.count()));
    }
    return options;
}

std::optional<std::string_view> view_of(const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

logging::TracingParts tracing_parts(const Environment& env) {
    auto filter = env(logging::kLogFilterVar);
    auto no_color = env("NO_COLOR");
    return logging::TracingParts{
        .filter = logging::filter_from_env(filter ? filter->c_str() : nullptr),
        .log_dir = logging::resolve_log_dir(env("HOME"), logging::user_database_home),
        .colour = logging::colour_from_env(no_color ? no_color->c_str() : nullptr),
    };
}

}  // namespace

Environment process_environment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

Settings read_settings(const Environment& env, std::size_t descriptor_limit) {
    Warnings warnings;
    bool micro_batching = DEFAULT_MICRO_BATCHING;
    if (auto v = utf8_value(env, "KAVO_EMBEDDERD_MICRO_BATCHING"))
        micro_batching = ml::parse_switch(*v).value_or(micro_batching);
    bool spinning = DEFAULT_THREAD_SPINNING;
    if (auto v = utf8_value(env, "KAVO_EMBEDDERD_THREAD_SPINNING")) spinning = ml::parse_switch(*v).value_or(spinning);
    auto port = env("KAVO_EMBEDDERD_PORT");  // not trimmed: the port is digits only
    if (port && !kavo::utf8::is_valid(*port)) port.reset();
    auto bind = bind_address(env, warnings);
    auto download = download_options(env, warnings);
    auto ort = env("ORT_DYLIB_PATH");
    if (ort && !kavo::utf8::is_valid(*ort)) ort.reset();
    return Settings{
        .models_dir = models_dir(env),
        .port = parse_port(view_of(port)),
        .bind_address = std::move(bind),
        .limits = server_limits(env, descriptor_limit),
        .max_queued_calls = count(env, "KAVO_EMBEDDERD_MAX_QUEUED_CALLS", DEFAULT_MAX_QUEUED_CALLS, 1u << 20),
        .micro_batching = micro_batching,
        .run_target = std::chrono::milliseconds(count(env, "KAVO_EMBEDDERD_RUN_TARGET_MS", DEFAULT_RUN_TARGET_MS, 10000)),
        .thread_spinning = spinning,
        .inference = inference_settings(env),
        .download = download,
        .tracing = tracing_parts(env),
        .proc_socket_path = kavo_embedder_lib::proc_client::resolve_socket_path(view_of(env("KAVO_PROC_SOCKET")),
                                                                                view_of(env("HOME"))),
        .ort_library_path = std::move(ort),
        .warnings = std::move(warnings),
    };
}

std::vector<SettingHelp> settings_help() {
    const kavo::http::ServerLimits limits;
    const ml::InferenceSettings inference;
    auto number = [](auto n) { return fmt::format("{}", n); };
    auto on_off = [](bool on) { return std::string(on ? "1" : "0"); };
    return {
        {"EMBEDDER_MODELS",
         "models directory (bge-small/, bge-base/, bge-reranker-base/); missing files are fetched with curl at "
         "start-up",
         "$HOME/kavo/var/embedder/models, else ./models"},
        {"KAVO_EMBEDDERD_PORT", "TCP port (0 lets the system choose)", number(DEFAULT_PORT)},
        {"KAVO_EMBEDDERD_ADDRESS", "an extra IP to listen on beside 127.0.0.1 (0.0.0.0 or :: for all interfaces only)",
         "none"},
        {"ORT_DYLIB_PATH", "ONNX Runtime shared library",
         fmt::format("{}, else {}, else {} on the library search path", ORT_DYLIB_CANDIDATES[0],
                     ORT_DYLIB_CANDIDATES[1], "libonnxruntime.so")},
        {"KAVO_PROC_SOCKET", "the process manager's Unix socket", "$HOME/kavo/var/sockets/kavo_proc/rpc.sock"},
        {"HOME", "base of the default models, model cache, log and process-manager socket paths",
         "./models and ./model-cache; logs under the user database's home (else /tmp); socket under /tmp"},
        {"KAVO_EMBEDDERD_INTRA_THREADS",
         "the parallelism of one run: the ONNX Runtime thread pool every session shares, capped by the usable CPUs "
         "(0: all of them)",
         number(inference.session.intra_op_threads)},
        {"KAVO_EMBEDDERD_LENGTH_BUCKETING",
         "1: one call's texts of very different lengths run as several runs of similar lengths; 0: one run per call",
         on_off(inference.length_bucketing)},
        {"KAVO_EMBEDDERD_MICRO_BATCHING",
         "1: texts of different calls to one model share its runs where that leaves each caller's vectors as they "
         "would be anyway; 0: every call runs its own runs",
         on_off(DEFAULT_MICRO_BATCHING)},
        {"KAVO_EMBEDDERD_RUN_TARGET_MS",
         "what one shared run should take: a query that arrives meanwhile waits about this long (1 to 10000)",
         number(DEFAULT_RUN_TARGET_MS)},
        {"KAVO_EMBEDDERD_THREAD_SPINNING", "1: idle threads of the shared ONNX Runtime pool spin; 0: they block",
         on_off(DEFAULT_THREAD_SPINNING)},
        {"KAVO_EMBEDDERD_MAX_BATCH_TOKENS",
         "rows x padded length of one session run; larger calls run as several length-sorted runs",
         number(inference.max_batch_tokens)},
        {"KAVO_EMBEDDERD_MODEL_CACHE_DIR",
         "where the optimised graphs of the models are kept between starts; off (or empty): no cache",
         "$HOME/kavo/var/embedder/model-cache, else ./model-cache"},
        {"KAVO_EMBEDDERD_GRAPH_SAVE_TIMEOUT_SECS",
         "longest run of the graph saver for one model; then it is stopped and the model file loaded",
         "120 + 60 per 100 MiB of the model file"},
        {"KAVO_EMBEDDERD_PREPACKING", "0: weights are not repacked for the matrix kernels",
         on_off(inference.session.prepacking)},
        {"KAVO_EMBEDDERD_MAX_BODY_BYTES", "largest request body accepted", number(limits.max_body_bytes)},
        {"KAVO_EMBEDDERD_MAX_BUFFERED_BYTES", "request bodies held at once, all connections",
         number(limits.max_buffered_body_bytes)},
        {"KAVO_EMBEDDERD_MAX_BUFFERED_ANSWER_BYTES",
         "answers ready but not yet taken by their clients, all connections; while they hold more, request bodies "
         "are refused",
         number(limits.max_buffered_answer_bytes)},
        {"KAVO_EMBEDDERD_MAX_QUEUED_CALLS", "calls waiting for their first run; beyond them a call is answered busy",
         number(DEFAULT_MAX_QUEUED_CALLS)},
        {"KAVO_EMBEDDERD_MAX_INPUTS", "texts of one embed, documents of one rerank", number(inference.max_inputs)},
        {"KAVO_EMBEDDERD_MAX_CONNECTIONS", "open connections; at the cap the oldest idle one is closed",
         fmt::format("{}, or the descriptor limit less {} if lower", DEFAULT_MAX_CONNECTIONS, RESERVED_DESCRIPTORS)},
        {"KAVO_EMBEDDERD_REQUEST_TIMEOUT_SECS", "seconds to send one request, and to take one answer",
         number(limits.request_timeout_secs)},
        {"KAVO_EMBEDDERD_DOWNLOAD_STALL_SECS", "seconds a start-up download may go without a new byte",
         number(download::DEFAULT_STALL_TIMEOUT.count())},
        {logging::kLogFilterVar, "log filter directives, e.g. warn or kavo_embedder_lib::proc_client=debug,warn",
         "info"},
        {"NO_COLOR", "non-empty: no colour on the console", "unset"},
    };
}

std::string settings_help_text() {
    std::string out;
    for (const auto& s : settings_help())
        out += fmt::format("  {}\n      {}\n      default: {}\n", s.name, s.meaning, s.fallback);
    return out;
}

}  // namespace kavo_embedderd::config
