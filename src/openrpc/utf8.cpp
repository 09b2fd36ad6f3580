#include "openrpc/utf8.hpp"

#include <fmt/format.h>

namespace openrpc {

namespace {

struct Step {
    std::size_t valid;  // length of a valid sequence at the position, 0 if none
    std::size_t bad;    // otherwise: how many bytes form the maximal invalid prefix
    bool truncated;     // the invalid prefix runs into the end of the input
};

// Decode one sequence at s[i]; invalid prefixes follow the "maximal subpart" rule,
// so each of them becomes exactly one replacement character.
Step step_at(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return {1, 0, false};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {0, 1, false};
    }
    std::size_t k = 1;
    for (; k < need; ++k) {
        if (i + k >= s.size()) return {0, k, true};
        unsigned char t = b(i + k);
        unsigned char tlo = k == 1 ? lo : 0x80, thi = k == 1 ? hi : 0xBF;
        if (t < tlo || t > thi) return {0, k, false};
    }
    return {need, 0, false};
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        Step st = step_at(bytes, i);
        if (st.valid) {
            i += st.valid;
            continue;
        }
        if (st.truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", st.bad, i);
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        Step st = step_at(bytes, i);
        if (st.valid) {
            out.append(bytes.substr(i, st.valid));
            i += st.valid;
        } else {
            out += "\xEF\xBF\xBD";
            i += st.bad;
        }
    }
    return out;
}

}  // namespace openrpc
