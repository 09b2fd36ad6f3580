#pragma once
// Failures are values. A fallible operation returns Result<T> (or Status),
// whose Error has a top-level message and an optional chain of causes, or
// Result<T, E> where callers branch on an error type of their own (the
// JSON-RPC error a method answers with, say; error_policy.md lists them).
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace kavo {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    // The top-level message only; callers that log or return an error use this.
    const std::string& message() const noexcept { return message_; }
    // Underlying causes, the nearest first.
    const std::vector<std::string>& causes() const noexcept { return causes_; }

    // Wrap this error in a new top-level context; the old message becomes the first cause.
    Error context(std::string outer) && {
        Error e(std::move(outer));
        e.causes_.reserve(causes_.size() + 1);
        e.causes_.push_back(std::move(message_));
        for (auto& c : causes_) e.causes_.push_back(std::move(c));
        return e;
    }
    Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

    // Add an underlying cause below the existing ones.
    Error&& with_cause(std::string cause) && {
        causes_.push_back(std::move(cause));
        return std::move(*this);
    }

    // "Error: msg\n\nCaused by:\n    cause" as printed by main on a fatal error.
    std::string report() const;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

// A value, or the error that kept it from being made; Result<void, E> is a
// check that passes or says why not. A std::expected that may not be ignored:
// a caller that drops a failure on purpose says so with a (void) cast and a
// comment.
template <typename T, typename E = Error>
class [[nodiscard]] Result : public std::expected<T, E> {
public:
    using std::expected<T, E>::expected;
    // What the monadic members (and_then, transform, ...) give back.
    Result(std::expected<T, E> plain) : std::expected<T, E>(std::move(plain)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace kavo
