/*
 * Turns a logging event into one file logger record: the message is picked from the fields, the
 * source from the target, and the level becomes a numeric code.
 */
#include "kavo_embedder_lib/log_setup/kavo_log_layer.hpp"

#include <chrono>

#include "file_logger/clock.hpp"
#include "kavo_embedder_lib/log_setup/message_visitor.hpp"

namespace kavo::log_setup {

std::uint8_t level_code(kavo::log::Level level) noexcept {
    switch (level) {
        case kavo::log::Level::Trace:
        case kavo::log::Level::Debug: return 0;
        case kavo::log::Level::Info: return 10;
        case kavo::log::Level::Warn: return 30;
        case kavo::log::Level::Error: return 254;
    }
    // Reached only by a value outside the enumerators, which is filed with the error code.
    return 254;
}

void KavoLogLayer::on_event(const kavo::log::Event& event) noexcept {
    // The function is noexcept, so an exception escaping from building the message would terminate
    // the process; the event is dropped instead.
    try {
        const std::string message = file_message(event.fields);
        const auto now = static_cast<std::uint32_t>(kavo::file_logger::unix_seconds(std::chrono::system_clock::now()));
        // Refusals are counted inside the logger; the producer is never told.
        (void)logger_->record(source_for(event.target), now, level_code(event.level), {}, message);
    } catch (...) {
    }
}

}  // namespace kavo::log_setup
