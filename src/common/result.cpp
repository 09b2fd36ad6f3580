/*
 * Renders an error and its causes as text.
 */
#include "common/result.hpp"

namespace kavo {

std::string Error::report() const {
    std::string out = "Error: " + message_ + "\n";
    if (causes_.empty()) return out;
    out += "\nCaused by:\n";
    // A lone cause stands without a number; two or more are numbered from 0, nearest first.
    if (causes_.size() == 1) {
        out += "    " + causes_.front() + "\n";
        return out;
    }
    for (std::size_t i = 0; i < causes_.size(); ++i) out += "    " + std::to_string(i) + ": " + causes_[i] + "\n";
    return out;
}

}  // namespace kavo
