#pragma once
// The daemon's settings: read once from the environment in main, then passed
// down to whatever needs them. Nothing below main reads the environment.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "http/server.hpp"
#include "kavo_embedder_lib/download/download.hpp"
#include "kavo_embedder_lib/log_setup/init_tracing.hpp"
#include "kavo_embedder_lib/ml/inference_settings.hpp"
#include "kavo_embedderd/config/config.hpp"
#include "kavo_embedderd/serving/inference_service.hpp"

namespace kavo::embedderd::config {

// The defaults of the layers below, named as the settings name them.
// Calls that may wait for an inference thread; beyond them a call is answered busy.
inline constexpr std::size_t DEFAULT_MAX_QUEUED_CALLS = serving::DEFAULT_MAX_WAITING;
inline constexpr std::size_t DEFAULT_MAX_CONNECTIONS = kavo::http::ServerLimits{}.max_connections;
// Rows of different calls to one model share its runs, where the model's
// outputs allow it (see serving/run_scheduler.hpp).
inline constexpr bool DEFAULT_MICRO_BATCHING = serving::DEFAULT_SHARE_RUNS;
// What one shared run should take: a query that arrives meanwhile waits about
// this long before its own run.
inline constexpr unsigned DEFAULT_RUN_TARGET_MS = serving::DEFAULT_TARGET_RUN_TIME.count();
inline constexpr unsigned MAX_RUN_TARGET_MS = 10000;
// Idle threads of the runtime's pool spin a while before they block: without it every
// parallel step of a run waits for a sleeping thread to wake (measured: a rerank of
// 32 documents took 3x as long, a call of 32 passages 2x).
inline constexpr bool DEFAULT_THREAD_SPINNING = true;
// Descriptors kept back from connections for log files, models, sockets of our
// own and download children.
inline constexpr std::size_t RESERVED_DESCRIPTORS = 128;

// A variable's raw value, or nothing when it is unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
Environment process_environment();

// A value that was set but could not be used (the default then holds), to be
// logged once logging is up.
struct SettingWarning {
    std::string target;  // the log target
    std::string message;
};

struct Settings {
    // EMBEDDER_MODELS, else under HOME, else below the working directory
    // (models_dir_setting).
    std::string models_dir;
    std::uint16_t port = DEFAULT_PORT;
    // KAVO_EMBEDDERD_ADDRESS, when it is an IP address.
    std::optional<boost::asio::ip::address> bind_address;
    kavo::http::ServerLimits limits;
    std::size_t max_queued_calls = DEFAULT_MAX_QUEUED_CALLS;
    // KAVO_EMBEDDERD_MICRO_BATCHING: "1" on, "0" off.
    bool micro_batching = DEFAULT_MICRO_BATCHING;
    // KAVO_EMBEDDERD_RUN_TARGET_MS: 1 to MAX_RUN_TARGET_MS milliseconds.
    std::chrono::milliseconds run_target{DEFAULT_RUN_TARGET_MS};
    // KAVO_EMBEDDERD_THREAD_SPINNING: "1" on, "0" off.
    bool thread_spinning = DEFAULT_THREAD_SPINNING;
    kavo::ml::InferenceSettings inference;
    // The stall limit; the progress record is the daemon's to attach.
    kavo::download::DownloadOptions download;
    // Log filter, colour and log directory.
    kavo::log_setup::TracingParts tracing;
    // Where the process manager listens.
    std::string proc_socket_path;
    // ORT_DYLIB_PATH as the operator set it; nothing when unset or not UTF-8.
    std::optional<std::string> ort_library_path;
    // One per value that was set but could not be used, naming the variable,
    // the value and the default kept. Values that are not UTF-8 count as
    // unset; a bad port and a bad log filter fall back without a word, as
    // documented for them.
    std::vector<SettingWarning> warnings;
};

// Every setting from `env`. `descriptor_limit` (open files the process may
// hold) bounds the connection cap.
Settings read_settings(const Environment& env, std::size_t descriptor_limit);

// One variable read_settings reads, as the operator sees it.
struct SettingHelp {
    std::string name;
    std::string meaning;
    // What holds while the variable is unset.
    std::string fallback;
};

// Every variable read_settings reads, in the order an operator looks for them;
// --help is printed from it.
std::vector<SettingHelp> settings_help();

// The environment section of --help: each variable, its meaning and default.
std::string settings_help_text();

}  // namespace kavo::embedderd::config
