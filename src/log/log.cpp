// Process-wide entry points of the facade: they forward to the installed pipeline.
// Before one is installed every event is dropped.
#include "log/log.hpp"

#include <atomic>
#include <vector>

namespace kavo::log {
namespace {

std::atomic<Pipeline*> INSTALLED{nullptr};

// The plain facade has no module structure of its own in the pipeline: its records
// travel with this target and keep their own for display.
constexpr std::string_view BRIDGE_TARGET = "log";

}  // namespace

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "ERROR";
}

bool install(Pipeline* pipeline) noexcept {
    Pipeline* expected = nullptr;
    return pipeline != nullptr && INSTALLED.compare_exchange_strong(expected, pipeline, std::memory_order_acq_rel);
}

bool enabled(Level level, std::string_view target) noexcept {
    const Pipeline* p = INSTALLED.load(std::memory_order_acquire);
    return p != nullptr && p->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) noexcept {
    Pipeline* p = INSTALLED.load(std::memory_order_acquire);
    if (p == nullptr || !p->enabled(level, target)) return;
    try {
        std::vector<Field> all;
        all.reserve(fields.size() + 1);
        all.push_back(Field{MESSAGE_FIELD, std::string(message), false});
        all.insert(all.end(), fields.begin(), fields.end());
        p->dispatch(Event{level, target, target, all});
    } catch (...) {
        // Out of memory while building the event: the event is lost, the caller goes on.
    }
}

void event_fields(Level level, std::string_view target, std::span<const Field> fields) noexcept {
    Pipeline* p = INSTALLED.load(std::memory_order_acquire);
    if (p == nullptr || !p->enabled(level, target)) return;
    p->dispatch(Event{level, target, target, fields});
}

void bridge(Level level, std::string_view target, std::string_view message) noexcept {
    Pipeline* p = INSTALLED.load(std::memory_order_acquire);
    if (p == nullptr || !p->enabled(level, target)) return;
    try {
        const Field fields[] = {Field{MESSAGE_FIELD, std::string(message), false}};
        p->dispatch(Event{level, BRIDGE_TARGET, target, fields});
    } catch (...) {
    }
}

namespace detail {

void emit_field_args(Level level, std::string_view target, const std::string* message,
                     std::initializer_list<FieldArg> fields) noexcept {
    Pipeline* p = INSTALLED.load(std::memory_order_acquire);
    if (p == nullptr) return;
    try {
        std::vector<Field> all;
        all.reserve(fields.size() + 1);
        if (message != nullptr) all.push_back(Field{MESSAGE_FIELD, *message, false});
        for (const FieldArg& f : fields) all.push_back(f.field);
        p->dispatch(Event{level, target, target, all});
    } catch (...) {
    }
}

}  // namespace detail
}  // namespace kavo::log
