#pragma once
// Picks the one message a file record carries out of an event's fields:
// a "message" field always sets it; the first other non-string field sets
// "name=value" while it is still empty; other string fields are ignored.
#include <string>

#include "log/log.hpp"

namespace kavo::log_setup {

class MessageVisitor {
public:
    void visit(const kavo::log::Field& field);
    const std::string& message() const noexcept { return message_; }
    std::string take() && { return std::move(message_); }

private:
    std::string message_;
};

// The message of one event, its fields visited in order.
std::string file_message(std::span<const kavo::log::Field> fields);

}  // namespace kavo::log_setup
