/*
 * Reads the environment into one Settings value and produces the help text for the same variables.
 * Each lookup goes through a Reader, which applies a parser from config.cpp or a library, falls
 * back to a default when the text is unusable, and collects warnings rather than logging them. The
 * helpers fill one group of settings each, and read_settings() assembles the groups and takes the
 * warnings last. The help takes its defaults from the same constants and default-constructed
 * structs as the reading code, so a changed default shows up in both.
 */
#include "kavo_embedderd/config/settings.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "common/debug_quote.hpp"
#include "common/utf8.hpp"
#include "kavo_embedder_lib/download/download_settings.hpp"
#include "kavo_embedder_lib/log_setup/log_settings.hpp"
#include "kavo_embedder_lib/ml/graph_saver.hpp"
#include "kavo_embedder_lib/ml/ort_library.hpp"
#include "kavo_embedder_lib/proc_client/socket_path.hpp"
#include "kavo_embedderd/config/config.hpp"

namespace kavo::embedderd::config {

namespace {

namespace ml = kavo::ml;
namespace download = kavo::download;
namespace log_setup = kavo::log_setup;

constexpr const char* LOG_TARGET = "kavo_embedderd";
// The largest values these settings take.
constexpr std::size_t MAX_SAVE_LIMIT_SECS = 7 * 24 * 3600;
// 86,400 seconds, small enough for the cast to unsigned in server_limits() to lose nothing.
constexpr std::size_t MAX_REQUEST_TIMEOUT_SECS = 24 * 3600;
constexpr std::size_t MAX_QUEUED_CALLS = 1u << 20;
// The shift is done on a size_t because 1 << 40 would overflow an int.
constexpr std::size_t MAX_BATCH_TOKENS = std::size_t{1} << 40;
constexpr std::size_t MAX_INPUTS = std::size_t{1} << 40;

// The view points into the argument's string. Given a temporary, as in view_of(read.raw(...)), it
// lasts only until the end of the full expression, so the receiving function must copy what it
// keeps.
std::optional<std::string_view> view_of(const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

// Writes a switch the way parse_switch reads it, so a default shown in a warning or in the help
// can be typed back as a value.
std::string switch_text(bool on) { return on ? "1" : "0"; }

// The graph saver's limit while KAVO_EMBEDDERD_GRAPH_SAVE_TIMEOUT_SECS is unset.
std::string save_limit_default() {
    return fmt::format("{} + {} per 100 MiB of the model file", ml::SAVE_LIMIT_BASE_SECONDS,
                       ml::SAVE_LIMIT_SECONDS_PER_100_MIB);
}

// Reads the variables, and keeps a warning for each value that was set but
// cannot be used; the warning names the variable, the value and the default
// that holds instead.
class Reader {
public:
    // Only a reference to the environment is kept, so env must outlive the Reader.
    explicit Reader(const Environment& env) : env_(env) {}

    // The exact value, without trimming, UTF-8 check or warning. It serves settings where blanks,
    // an empty value or odd bytes matter, or whose own rule decides about them.
    std::optional<std::string> raw(const char* name) const { return env_(name); }

    // The value when it is set and valid UTF-8, without white space at either end.
    std::optional<std::string> text(const char* name) const {
        auto v = env_(name);
        // A value that is not UTF-8 looks unset from here on, so parsed() gives no warning for it.
        // A value of white space only becomes an empty string, which still counts as set.
        if (!v || !kavo::utf8::is_valid(*v)) return std::nullopt;
        return std::string(kavo::utf8::trim_white_space(*v));
    }

    // What `parse` makes of the value; nothing when it is unset, and a warning
    // too when `parse` refuses it. `expected` says what the value may be,
    // `kept` what holds instead.
    template <typename Parse>
    auto parsed(const char* name, Parse parse, std::string_view expected, std::string_view kept)
        -> decltype(parse(std::string_view{})) {
        // For a switch, " 1 " is trimmed to "1" and gives true, while "yes" gives nothing and
        // leaves a warning that names the variable, the quoted value, "1 or 0" and the default.
        // The return type is that of parse, which must be an optional for the nullopt below to
        // fit.
        auto v = text(name);
        if (!v) return std::nullopt;
        auto value = parse(*v);
        if (!value)
            warn(LOG_TARGET, fmt::format("{}={} is not {} — using {}", name, kavo::debug_quoted(*v), expected, kept));
        return value;
    }

    // A whole number from 1 to max.
    std::size_t count(const char* name, std::size_t fallback, std::size_t max) {
        // Binds max, since parsed() calls its parser with the text alone. A value above max is
        // refused, not lowered to it: with max 100, "250" gives the fallback and a warning. The
        // fallback itself is not checked against max.
        auto parse = [max](std::string_view v) { return parse_positive(v, max); };
        return parsed(name, parse, fmt::format("a whole number from 1 to {}", max), fmt::format("{}", fallback))
            .value_or(fallback);
    }

    bool on_off(const char* name, bool fallback) {
        return parsed(name, parse_switch, "1 or 0", switch_text(fallback)).value_or(fallback);
    }

    int threads(const char* name, int fallback) {
        // Zero is a valid answer here, unlike in count(), so the parser differs; "257" is above
        // MAX_THREAD_COUNT and gives the fallback with a warning.
        return parsed(name, parse_thread_count, fmt::format("a whole number from 0 to {}", MAX_THREAD_COUNT),
                      fmt::format("{}", fallback))
            .value_or(fallback);
    }

    void warn(std::string target, std::string message) {
        // Kept with its log target for the caller to issue later, because the logging set-up is
        // itself part of the settings being read.
        warnings_.push_back(SettingWarning{.target = std::move(target), .message = std::move(message)});
    }

    // Empties the store, so it must be called after the last read that can warn; a later warning
    // would be missing from the result.
    std::vector<SettingWarning> take_warnings() { return std::move(warnings_); }

private:
    const Environment& env_;
    std::vector<SettingWarning> warnings_;
};

std::optional<boost::asio::ip::address> bind_address(Reader& read) {
    auto value = read.text("KAVO_EMBEDDERD_ADDRESS");
    // An empty or blank value means no extra address and gives no warning, unlike text that fails
    // to parse.
    if (!value || value->empty()) return std::nullopt;
    std::string reason;
    auto addr = parse_ip(*value, &reason);
    if (!addr)
        read.warn(LOG_TARGET, fmt::format("KAVO_EMBEDDERD_ADDRESS={} is not a valid IP: {} — ignoring",
                                          kavo::debug_quoted(*value), reason));
    // Empty after a failed parse, which listen_addrs() treats like an unset address: loopback
    // only.
    return addr;
}

kavo::http::ServerLimits server_limits(Reader& read, std::size_t descriptor_limit) {
    kavo::http::ServerLimits limits;
    // Each default is the field's own initial value, read before the field is overwritten. With
    // SIZE_MAX as the upper bound, only zero, malformed text or a number too large for size_t is
    // refused.
    limits.max_body_bytes = read.count("KAVO_EMBEDDERD_MAX_BODY_BYTES", limits.max_body_bytes, SIZE_MAX);
    limits.max_buffered_body_bytes =
        read.count("KAVO_EMBEDDERD_MAX_BUFFERED_BYTES", limits.max_buffered_body_bytes, SIZE_MAX);
    limits.max_buffered_answer_bytes =
        read.count("KAVO_EMBEDDERD_MAX_BUFFERED_ANSWER_BYTES", limits.max_buffered_answer_bytes, SIZE_MAX);
    // Descriptors left for connections. Below the threshold half the limit is used, which also
    // keeps the unsigned subtraction from wrapping. With a reserve of R, a limit of 2R gives R and
    // 2R + 1 gives R + 1, so the room does not jump where the rule changes.
    const std::size_t fd_room =
        descriptor_limit > 2 * RESERVED_DESCRIPTORS ? descriptor_limit - RESERVED_DESCRIPTORS : descriptor_limit / 2;
    // The default shrinks to the room available, while a configured number above the room is
    // refused with a warning rather than reduced. A descriptor limit of 0 or 1 makes fd_room 0, so
    // the upper bound is raised to 1 to keep the accepted range from being empty.
    limits.max_connections = read.count("KAVO_EMBEDDERD_MAX_CONNECTIONS", std::min(DEFAULT_MAX_CONNECTIONS, fd_room),
                                        std::max<std::size_t>(fd_room, 1));
    limits.request_timeout_secs = static_cast<unsigned>(
        read.count("KAVO_EMBEDDERD_REQUEST_TIMEOUT_SECS", limits.request_timeout_secs, MAX_REQUEST_TIMEOUT_SECS));
    return limits;
}

ml::InferenceSettings inference_settings(Reader& read) {
    ml::InferenceSettings s;
    // Starts from the struct's initial value, so an unset or refused variable leaves the default
    // in place.
    s.session.intra_op_threads = read.threads("KAVO_EMBEDDERD_INTRA_THREADS", s.session.intra_op_threads);
    s.max_batch_tokens = read.count("KAVO_EMBEDDERD_MAX_BATCH_TOKENS", s.max_batch_tokens, MAX_BATCH_TOKENS);
    s.max_inputs = read.count("KAVO_EMBEDDERD_MAX_INPUTS", s.max_inputs, MAX_INPUTS);
    // Read raw because cache_dir_setting gives empty and "off" a meaning of their own. Nothing is
    // trimmed, so "off" with a blank before it is taken as a directory name.
    s.session.model_cache_dir =
        cache_dir_setting(view_of(read.raw("KAVO_EMBEDDERD_MODEL_CACHE_DIR")), view_of(read.raw("HOME")));
    s.session.graph_saver = ml::graph_saver_beside_this_program();
    auto save_parse = [](std::string_view v) { return parse_positive(v, MAX_SAVE_LIMIT_SECS); };
    // Not read through count(), because the default is a formula and not one number. When the
    // variable is unset or refused, graph_save_limit is left as the struct has it; "90" sets it to
    // 90 seconds.
    if (auto secs = read.parsed("KAVO_EMBEDDERD_GRAPH_SAVE_TIMEOUT_SECS", save_parse,
                                fmt::format("a whole number from 1 to {}", MAX_SAVE_LIMIT_SECS), save_limit_default()))
        s.session.graph_save_limit = std::chrono::seconds(*secs);
    s.session.prepacking = read.on_off("KAVO_EMBEDDERD_PREPACKING", s.session.prepacking);
    s.length_bucketing = read.on_off("KAVO_EMBEDDERD_LENGTH_BUCKETING", s.length_bucketing);
    return s;
}

download::DownloadOptions download_options(Reader& read) {
    download::DownloadOptions options;
    constexpr const char* name = "KAVO_EMBEDDERD_DOWNLOAD_STALL_SECS";
    // Bypasses parsed(), so the value reaches the library's parser untrimmed and the warning can
    // carry another log target.
    auto raw = read.raw(name);
    if (!raw) return options;
    if (auto secs = download::parse_stall_secs(*raw)) {
        options.stall_timeout = *secs;
    } else {
        // Filed under the download code's target, so log filters for that part apply to this
        // warning as well.
        read.warn("kavo_embedder_lib::download",
                  fmt::format("{}={} is not a positive number of seconds — using {}", name, kavo::debug_quoted(*raw),
                              download::DEFAULT_STALL_TIMEOUT.count()));
    }
    return options;
}

// Takes the Reader as const, so it can read variables but cannot add warnings.
log_setup::TracingParts tracing_parts(const Reader& read) {
    return log_setup::TracingParts{
        .filter = log_setup::filter_from_env(view_of(read.raw(log_setup::LOG_FILTER_VAR))),
        .log_dir = log_setup::resolve_log_dir(view_of(read.raw("HOME")), log_setup::user_database_home),
        .colour = log_setup::colour_from_env(view_of(read.raw("NO_COLOR"))),
    };
}

}  // namespace

Environment process_environment() {
    // Copies the value at once, since a later change to the environment may invalidate the pointer
    // from getenv. An unset variable gives nothing and an empty one gives an empty string, a
    // difference several settings rely on.
    return [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

// The order of the reads is the order of the warnings in the result. Values that may warn are read
// into locals first, before the Settings object is built.
Settings read_settings(const Environment& env, std::size_t descriptor_limit) {
    Reader read(env);
    const bool micro_batching = read.on_off("KAVO_EMBEDDERD_MICRO_BATCHING", DEFAULT_MICRO_BATCHING);
    const bool spinning = read.on_off("KAVO_EMBEDDERD_THREAD_SPINNING", DEFAULT_THREAD_SPINNING);
    auto port = read.raw("KAVO_EMBEDDERD_PORT");  // not trimmed: the port is digits only
    // A port that is not UTF-8 counts as unset. parse_port() also falls back without a word, so a
    // bad port gives DEFAULT_PORT and no warning.
    if (port && !kavo::utf8::is_valid(*port)) port.reset();
    auto bind = bind_address(read);
    auto download = download_options(read);
    auto ort = read.raw("ORT_DYLIB_PATH");
    // Counts as unset, which lets resolve_ort_dylib_path() search its candidate paths if it is
    // given this value.
    if (ort && !kavo::utf8::is_valid(*ort)) ort.reset();
    auto limits = server_limits(read, descriptor_limit);
    const auto max_queued_calls =
        read.count("KAVO_EMBEDDERD_MAX_QUEUED_CALLS", DEFAULT_MAX_QUEUED_CALLS, MAX_QUEUED_CALLS);
    const auto run_target = read.count("KAVO_EMBEDDERD_RUN_TARGET_MS", DEFAULT_RUN_TARGET_MS, MAX_RUN_TARGET_MS);
    auto inference = inference_settings(read);
    // The initialisers run in the order written, so take_warnings() comes last. A new member whose
    // reading can warn must be placed before it or read above.
    return Settings{
        .models_dir = models_dir_setting(view_of(read.raw("EMBEDDER_MODELS")), view_of(read.raw("HOME"))),
        .port = parse_port(view_of(port)),
        .bind_address = std::move(bind),
        .limits = limits,
        .max_queued_calls = max_queued_calls,
        .micro_batching = micro_batching,
        .run_target = std::chrono::milliseconds(run_target),
        .thread_spinning = spinning,
        .inference = std::move(inference),
        .download = download,
        .tracing = tracing_parts(read),
        .proc_socket_path =
            kavo::proc_client::resolve_socket_path(view_of(read.raw("KAVO_PROC_SOCKET")), view_of(read.raw("HOME"))),
        .ort_library_path = std::move(ort),
        .warnings = read.take_warnings(),
    };
}

std::vector<SettingHelp> settings_help() {
    // Default-constructed only to quote their initial values as the defaults; nothing from the
    // environment enters the help.
    const kavo::http::ServerLimits limits;
    const ml::InferenceSettings inference;
    auto number = [](auto n) { return fmt::format("{}", n); };
    auto on_off = switch_text;
    // For "models" this gives "$HOME/kavo/var/embedder/models, else ./models".
    auto home_or_here = [](const char* name) {
        return fmt::format("$HOME/{}/{}, else ./{}", HOME_DATA_DIR, name, name);
    };
    // Each row holds the name, the meaning and the default, in the order printed. The rows are not
    // derived from read_settings(), so a variable added there needs its own row here.
    return {
        {"EMBEDDER_MODELS",
         "models directory (bge-small/, bge-base/, bge-reranker-base/); missing files are fetched with curl at "
         "start-up",
         home_or_here(MODELS_DIR_NAME)},
        {"KAVO_EMBEDDERD_PORT", "TCP port (0 lets the system choose)", number(DEFAULT_PORT)},
        {"KAVO_EMBEDDERD_ADDRESS", "an extra IP to listen on beside 127.0.0.1 (0.0.0.0 or :: for all interfaces only)",
         "none"},
        {"ORT_DYLIB_PATH", "ONNX Runtime shared library",
         fmt::format("{}, else {}, else {} on the library search path", ORT_DYLIB_CANDIDATES[0],
                     ORT_DYLIB_CANDIDATES[1], ml::ort::DEFAULT_ORT_LIBRARY)},
        {"KAVO_PROC_SOCKET", "the process manager's Unix socket",
         fmt::format("$HOME/{}", kavo::proc_client::SOCKET_BELOW_HOME)},
        {"HOME", "base of the default models, model cache, log and process-manager socket paths",
         fmt::format("./{} and ./{}; logs under the user database's home (else /tmp); socket under /tmp",
                     MODELS_DIR_NAME, MODEL_CACHE_DIR_NAME)},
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
         fmt::format("what one shared run should take: a query that arrives meanwhile waits about this long (1 to {})",
                     MAX_RUN_TARGET_MS),
         number(DEFAULT_RUN_TARGET_MS)},
        {"KAVO_EMBEDDERD_THREAD_SPINNING", "1: idle threads of the shared ONNX Runtime pool spin; 0: they block",
         on_off(DEFAULT_THREAD_SPINNING)},
        {"KAVO_EMBEDDERD_MAX_BATCH_TOKENS",
         "rows x padded length of one session run; larger calls run as several length-sorted runs",
         number(inference.max_batch_tokens)},
        {"KAVO_EMBEDDERD_MODEL_CACHE_DIR",
         "where the optimised graphs of the models are kept between starts; off (or empty): no cache",
         home_or_here(MODEL_CACHE_DIR_NAME)},
        {"KAVO_EMBEDDERD_GRAPH_SAVE_TIMEOUT_SECS",
         "longest run of the graph saver for one model; then it is stopped and the model file loaded",
         save_limit_default()},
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
        {log_setup::LOG_FILTER_VAR, "log filter directives, e.g. warn or kavo_embedder_lib::proc_client=debug,warn",
         "info"},
        {"NO_COLOR", "non-empty: no colour on the console", "unset"},
    };
}

std::string settings_help_text() {
    std::string out;
    // Each setting takes three lines: the name indented by two spaces, then the meaning and the
    // default by six. For the port, the last one reads "default: 8092".
    for (const auto& s : settings_help())
        out += fmt::format("  {}\n      {}\n      default: {}\n", s.name, s.meaning, s.fallback);
    return out;
}

}  // namespace kavo::embedderd::config
