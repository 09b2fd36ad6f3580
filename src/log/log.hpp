#pragma once
// The logging facade: every diagnostic of the daemon goes through these macros.
//
//   KLOG_WARN("kavo_embedder_lib::proc_client", "Failed to insert kavo_proc log: {}", err);
//   KLOG_WARN_FIELDS("kavo_embedderd", {{"count", 3}, {"path", path}}, "skipped {} files", n);
//   KLOG_WARN_FIELDS("kavo_embedderd", {{"count", 3}});          // an event without a message
//
// The target is the emitting module's path. Levels above the build-time ceiling
// (CMake option KAVO_LOG_MAX_LEVEL, default WARN) compile to nothing: their
// arguments are not even evaluated. What survives is filtered at run time and
// handed to the installed pipeline (console and file logger). Until a pipeline is
// installed, events go nowhere.
//
// `bridge` is the entry for records of the plain (unstructured) facade: it is not
// subject to the build-time ceiling, only to the run-time filter.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace kavo::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

#if defined(KAVO_LOG_MAX_LEVEL_TRACE)
inline constexpr Level MAX_LEVEL = Level::Trace;
#elif defined(KAVO_LOG_MAX_LEVEL_DEBUG)
inline constexpr Level MAX_LEVEL = Level::Debug;
#elif defined(KAVO_LOG_MAX_LEVEL_INFO)
inline constexpr Level MAX_LEVEL = Level::Info;
#elif defined(KAVO_LOG_MAX_LEVEL_ERROR)
inline constexpr Level MAX_LEVEL = Level::Error;
#else
inline constexpr Level MAX_LEVEL = Level::Warn;
#endif

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level) noexcept;

// One structured field of an event. The formatted message of an event is carried
// as the first field, named "message", with is_string = false.
struct Field {
    std::string_view name;
    std::string value;       // display form
    bool is_string = false;  // a string field (not a number, bool, ...)
};

inline constexpr std::string_view MESSAGE_FIELD = "message";

// A field built from any value: strings stay strings, everything else takes its
// fmt display form. Implicit so that braced lists {{"count", 3}} work in the macros.
struct FieldArg {
    Field field;

    template <typename T>
    FieldArg(std::string_view name, const T& value) {
        field.name = name;
        if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            field.value = std::string(std::string_view(value));
            field.is_string = true;
        } else if constexpr (std::is_same_v<T, bool>) {
            field.value = value ? "true" : "false";
        } else {
            field.value = fmt::format("{}", value);
        }
    }
};

// One event as the pipeline sees it.
struct Event {
    Level level;
    // The target the event was raised with; bridged records carry "log" here.
    std::string_view target;
    // The target shown on the console (the plain record's own target for bridged ones).
    std::string_view display_target;
    // The message (if any) first, as the field "message", then the other fields in order.
    std::span<const Field> fields;
};

// What init code installs once per process: a filter decision and an event sink.
class Pipeline {
public:
    virtual ~Pipeline() = default;
    virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
    virtual void dispatch(const Event& event) noexcept = 0;
};

// Install the process-wide pipeline. It lives until the process ends. Returns false
// (and leaves the first one in place) when one is already installed.
bool install(Pipeline* pipeline) noexcept;

// Run-time filter decision for one event; false before a pipeline is installed.
bool enabled(Level level, std::string_view target) noexcept;

// Hand one event with a message (and optional fields) to the pipeline.
// Never throws, never reports failure.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {}) noexcept;

// Hand one event without a message to the pipeline.
void event_fields(Level level, std::string_view target, std::span<const Field> fields) noexcept;

// A record of the plain facade: filtered at run time only, never removed at build time.
void bridge(Level level, std::string_view target, std::string_view message) noexcept;

namespace detail {

void emit_field_args(Level level, std::string_view target, const std::string* message,
                     std::initializer_list<FieldArg> fields) noexcept;

inline void emit_fields(Level level, std::string_view target, std::initializer_list<FieldArg> fields) {
    emit_field_args(level, target, nullptr, fields);
}

template <typename... Args>
void emit_fields(Level level, std::string_view target, std::initializer_list<FieldArg> fields,
                 fmt::format_string<Args...> format, Args&&... args) {
    const std::string message = fmt::format(format, std::forward<Args>(args)...);
    emit_field_args(level, target, &message, fields);
}

}  // namespace detail
}  // namespace kavo::log

#define KAVO_LOG_AT(lvl, target, ...)                                                                           \
    do {                                                                                                        \
        if constexpr (static_cast<int>(lvl) >= static_cast<int>(::kavo::log::MAX_LEVEL)) {                      \
            if (::kavo::log::enabled(lvl, target)) ::kavo::log::event(lvl, target, ::fmt::format(__VA_ARGS__)); \
        }                                                                                                       \
    } while (0)

// Fields first as a braced list of {name, value} pairs, then an optional format and args.
#define KAVO_LOG_FIELDS_AT(lvl, target, ...)                                                                   \
    do {                                                                                                       \
        if constexpr (static_cast<int>(lvl) >= static_cast<int>(::kavo::log::MAX_LEVEL)) {                     \
            if (::kavo::log::enabled(lvl, target)) ::kavo::log::detail::emit_fields(lvl, target, __VA_ARGS__); \
        }                                                                                                      \
    } while (0)

#define KLOG_TRACE(target, ...) KAVO_LOG_AT(::kavo::log::Level::Trace, target, __VA_ARGS__)
#define KLOG_DEBUG(target, ...) KAVO_LOG_AT(::kavo::log::Level::Debug, target, __VA_ARGS__)
#define KLOG_INFO(target, ...) KAVO_LOG_AT(::kavo::log::Level::Info, target, __VA_ARGS__)
#define KLOG_WARN(target, ...) KAVO_LOG_AT(::kavo::log::Level::Warn, target, __VA_ARGS__)
#define KLOG_ERROR(target, ...) KAVO_LOG_AT(::kavo::log::Level::Error, target, __VA_ARGS__)

#define KLOG_TRACE_FIELDS(target, ...) KAVO_LOG_FIELDS_AT(::kavo::log::Level::Trace, target, __VA_ARGS__)
#define KLOG_DEBUG_FIELDS(target, ...) KAVO_LOG_FIELDS_AT(::kavo::log::Level::Debug, target, __VA_ARGS__)
#define KLOG_INFO_FIELDS(target, ...) KAVO_LOG_FIELDS_AT(::kavo::log::Level::Info, target, __VA_ARGS__)
#define KLOG_WARN_FIELDS(target, ...) KAVO_LOG_FIELDS_AT(::kavo::log::Level::Warn, target, __VA_ARGS__)
#define KLOG_ERROR_FIELDS(target, ...) KAVO_LOG_FIELDS_AT(::kavo::log::Level::Error, target, __VA_ARGS__)
