/*
 * Turns a LoggerError into text in two forms: debug() gives the variant name with its fields,
 * display() a readable phrase. Both visit the stored variant with one lambda per alternative, so
 * adding an alternative without a lambda in each fails to compile.
 */
#include "file_logger/errors.hpp"

#include <fmt/format.h>

#include "common/debug_quote.hpp"
#include "common/os_error.hpp"

namespace kavo::file_logger {
namespace {

// Joins several lambdas into one callable. The using declaration puts their call operators in one
// overload set, from which std::visit's argument type selects.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

std::string quoted(const std::string& s) { return kavo::debug_quoted(s); }

}  // namespace

std::string LoggerError::debug() const {
    return std::visit(Overloaded{
                          [](const InvalidSrc& e) { return fmt::format("InvalidSrc({})", quoted(e.src)); },
                          [](const SrcTooDeep& e) {
                              return fmt::format("SrcTooDeep {{ src: {}, parts: {} }}", quoted(e.src), e.parts);
                          },
                          [](const Io& e) {
                              // The plain message is used because the code has a field of its own;
                              // display() goes through os_error_text, which appends the number.
                              return fmt::format("Io(Os {{ code: {}, message: {} }})", e.error.value(),
                                                 quoted(e.error.message()));
                          },
                          [](const ChannelClosed&) { return std::string("ChannelClosed"); },
                          [](const AlreadyShutdown&) { return std::string("AlreadyShutdown"); },
                          [](const MessageTooLarge& e) {
                              // Doubled braces are fmt's escape for literal ones: 3000 bytes
                              // against 2048 gives MessageTooLarge { len: 3000, limit: 2048 }.
                              return fmt::format("MessageTooLarge {{ len: {}, limit: {} }}", e.len, e.limit);
                          },
                          [](const RateLimited& e) {
                              return fmt::format("RateLimited {{ src: {}, retry_after_secs: {} }}", quoted(e.src),
                                                 e.retry_after_secs);
                          },
                      },
                      value_);
}

// Sources appear unquoted here. The "at most 3" is fixed text, since SrcTooDeep carries only the
// actual count, so it has to be kept in step with the limit by hand.
std::string LoggerError::display() const {
    return std::visit(
        Overloaded{
            [](const InvalidSrc& e) { return fmt::format("invalid log source: {}", e.src); },
            [](const SrcTooDeep& e) { return fmt::format("log source {} has {} parts (at most 3)", e.src, e.parts); },
            [](const Io& e) { return kavo::os_error_text(e.error); },
            [](const ChannelClosed&) { return std::string("log queue closed"); },
            [](const AlreadyShutdown&) { return std::string("logger already shut down"); },
            [](const MessageTooLarge& e) {
                return fmt::format("message of {} bytes exceeds the limit of {}", e.len, e.limit);
            },
            [](const RateLimited& e) {
                return fmt::format("source {} rate limited, retry after {} s", e.src, e.retry_after_secs);
            },
        },
        value_);
}

}  // namespace kavo::file_logger
