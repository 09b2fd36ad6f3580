#pragma once
// The daemon's settings: read once from the environment in main, then passed
// down to whatever needs them. Nothing below main reads the environment.
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "http/server.hpp"
#include "kavo_embedder_lib/download/download.hpp"
#include "kavo_embedder_lib/logging/init_tracing.hpp"
#include "kavo_embedder_lib/ml/inference_settings.hpp"

namespace kavo_embedderd::config {

// Calls that may wait for an inference thread; beyond them a call is answered busy.
inline constexpr std::size_t DEFAULT_MAX_QUEUED_CALLS = 128;
inline constexpr std::size_t DEFAULT_MAX_CONNECTIONS = 4096;
// Micro-batching: embed calls to one model that wait in the queue at the same
// time share its next run (see rpc/inference_pool.hpp).
inline constexpr bool DEFAULT_MICRO_BATCHING = false;
// How long a group waits for the callers its model's previous group had.
inline constexpr unsigned DEFAULT_MICRO_BATCH_WAIT_US = 1000;
// Descriptors kept back from connections for log files, models, sockets of our
// own and download children.
inline constexpr std::size_t RESERVED_DESCRIPTORS = 128;

// A variable's raw value, or nothing when it is unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
Environment process_environment();

struct Settings {
    // EMBEDDER_MODELS, else "{HOME}/kavo/var/embedder/models", else "./models".
    std::string models_dir;
    std::uint16_t port = 8092;
    // KAVO_EMBEDDERD_ADDRESS, when it is an IP address.
    std::optional<boost::asio::ip::address> bind_address;
    kavo::http::ServerLimits limits;
    std::size_t max_queued_calls = DEFAULT_MAX_QUEUED_CALLS;
    // KAVO_EMBEDDERD_MICRO_BATCHING: "1" on, "0" off.
    bool micro_batching = DEFAULT_MICRO_BATCHING;
    // KAVO_EMBEDDERD_MICRO_BATCH_WAIT_US: 0 to 100000 microseconds.
    std::chrono::microseconds micro_batch_wait{DEFAULT_MICRO_BATCH_WAIT_US};
    kavo_embedder_lib::ml::InferenceSettings inference;
    // The stall limit; the progress record is the daemon's to attach.
    kavo_embedder_lib::download::DownloadOptions download;
    // Log filter, colour and log directory.
    kavo_embedder_lib::logging::TracingParts tracing;
    // Where the process manager listens.
    std::string proc_socket_path;
    // ORT_DYLIB_PATH as the operator set it; nothing when unset or not UTF-8.
    std::optional<std::string> ort_library_path;
    // One line per value that was set but could not be used (the default then
    // holds), logged once logging is up. Each is (log target, message).
    std::vector<std::pair<std::string, std::string>> warnings;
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

}  // namespace kavo_embedderd::config
