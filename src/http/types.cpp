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

const std::string_view* Request::header(std::string_view name) const noexcept {
    for (const Header& h : headers) {
        if (equals_ignore_case(h.name, name)) return &h.value;
    }
    return nullptr;
}

}  // namespace kavo::http
