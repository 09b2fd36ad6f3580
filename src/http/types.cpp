/*
 * Gives access to request data and makes a Responder deliver at most once. A set deliver_ means an
 * answer is still owed: send() clears it, and destroying or overwriting the responder first sends
 * a 500.
 */
#include "http/types.hpp"

#include <cctype>

namespace kavo::http {
namespace {

bool equals_ignore_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

std::string Request::take_body() const {
    // The buffer is moved out only when the view covers all of it; a 10-byte view of a 20-byte
    // buffer is copied.
    if (body_buffer != nullptr && body.data() == body_buffer->data() && body.size() == body_buffer->size()) {
        std::string out = std::move(*body_buffer);
        body_buffer->clear();
        return out;
    }
    return std::string(body);
}

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        send_internal_error();
        deliver_ = std::move(other.deliver_);
        other.deliver_ = nullptr;
        cancel_ = std::move(other.cancel_);
    }
    return *this;
}

Responder::~Responder() { send_internal_error(); }

void Responder::send_internal_error() noexcept {
    if (!deliver_) return;
    try {
        Response r;
        r.status = 500;
        send(std::move(r));
    } catch (...) {
    }
}

void Responder::send(Response response) {
    // Cleared before the call, so a second send(), even from inside the callback, does nothing.
    Deliver deliver = std::move(deliver_);
    deliver_ = nullptr;
    if (deliver) deliver(std::move(response));
}

// The first match wins among duplicates, and the pointer refers into `headers`.
const std::string_view* Request::header(std::string_view name) const noexcept {
    for (const Header& h : headers) {
        if (equals_ignore_case(h.name, name)) return &h.value;
    }
    return nullptr;
}

}  // namespace kavo::http
