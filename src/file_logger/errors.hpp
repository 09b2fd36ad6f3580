#pragma once
// Errors of the file logger. The debug form is the variant name followed by its fields.
#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace kavo::file_logger {

struct InvalidSrc {
    std::string src;
};
struct SrcTooDeep {
    std::string src;
    std::size_t parts;
};
struct Io {
    std::error_code error;
};
struct ChannelClosed {};
struct AlreadyShutdown {};
struct MessageTooLarge {
    std::size_t len;
    std::size_t limit;
};
struct RateLimited {
    std::string src;
    std::uint64_t retry_after_secs;
};

class LoggerError {
public:
    using Variant =
        std::variant<InvalidSrc, SrcTooDeep, Io, ChannelClosed, AlreadyShutdown, MessageTooLarge, RateLimited>;

    // Implicit from any of the variants, so `return InvalidSrc{...};` reads naturally.
    template <typename T>
        requires std::is_constructible_v<Variant, T&&>
    LoggerError(T&& v) : value_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

    const Variant& value() const noexcept { return value_; }
    template <typename T>
    bool is() const noexcept {
        return std::holds_alternative<T>(value_);
    }

    // e.g. Io(Os { code: 13, message: "Permission denied" }) or AlreadyShutdown.
    std::string debug() const;
    // Human form used on the console, e.g. "Permission denied (os error 13)".
    std::string display() const;

private:
    Variant value_;
};

}  // namespace kavo::file_logger
