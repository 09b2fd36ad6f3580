#include "kavo_embedder_lib/log_setup/message_visitor.hpp"

namespace kavo::log_setup {

void MessageVisitor::visit(const kavo::log::Field& field) {
    if (field.name == kavo::log::MESSAGE_FIELD) {
        // A formatted message is carried as a non-string field whose display form is its text.
        message_ = field.value;
        return;
    }
    if (field.is_string || !message_.empty()) return;
    message_.reserve(field.name.size() + 1 + field.value.size());
    message_.append(field.name);
    message_ += '=';
    message_.append(field.value);
}

std::string file_message(std::span<const kavo::log::Field> fields) {
    MessageVisitor visitor;
    for (const kavo::log::Field& f : fields) visitor.visit(f);
    return std::move(visitor).take();
}

}  // namespace kavo::log_setup
