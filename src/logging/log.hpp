#pragma once
// The logging facade: every diagnostic of the daemon goes through these macros.
//
//   KLOG_WARN("kavo_embedder_lib::proc_client", "Failed to insert kavo_proc log: {}", err);
//
// The target is the emitting module's path. Levels above the build-time ceiling
// (CMake option KAVO_LOG_MAX_LEVEL, default WARN) compile to nothing: their
// arguments are not even evaluated. What survives is filtered at run time and
// handed to the installed layers (console and file logger).
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kavo::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

#if defined(KAVO_LOG_MAX_LEVEL_TRACE)
inline constexpr Level kMaxLevel = Level::Trace;
#elif defined(KAVO_LOG_MAX_LEVEL_DEBUG)
inline constexpr Level kMaxLevel = Level::Debug;
#elif defined(KAVO_LOG_MAX_LEVEL_INFO)
inline constexpr Level kMaxLevel = Level::Info;
#elif defined(KAVO_LOG_MAX_LEVEL_ERROR)
inline constexpr Level kMaxLevel = Level::Error;
#else
inline constexpr Level kMaxLevel = Level::Warn;
#endif

// One structured field of an event besides its message.
struct Field {
    std::string_view name;
    std::string value;       // display form
    bool is_string = false;  // a string field (not a number, bool, ...)
};

// Run-time filter decision for one event.
bool enabled(Level level, std::string_view target) noexcept;

// Hand one event to the installed layers. Never throws, never reports failure.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {}) noexcept;

}  // namespace kavo::log

#define KAVO_LOG_AT(lvl, target, ...)                                                        \
    do {                                                                                     \
        if constexpr (static_cast<int>(lvl) >= static_cast<int>(::kavo::log::kMaxLevel)) {   \
            if (::kavo::log::enabled(lvl, target))                                           \
                ::kavo::log::event(lvl, target, ::fmt::format(__VA_ARGS__));                 \
        }                                                                                    \
    } while (0)

#define KLOG_TRACE(target, ...) KAVO_LOG_AT(::kavo::log::Level::Trace, target, __VA_ARGS__)
#define KLOG_DEBUG(target, ...) KAVO_LOG_AT(::kavo::log::Level::Debug, target, __VA_ARGS__)
#define KLOG_INFO(target, ...) KAVO_LOG_AT(::kavo::log::Level::Info, target, __VA_ARGS__)
#define KLOG_WARN(target, ...) KAVO_LOG_AT(::kavo::log::Level::Warn, target, __VA_ARGS__)
#define KLOG_ERROR(target, ...) KAVO_LOG_AT(::kavo::log::Level::Error, target, __VA_ARGS__)
