#pragma once
// Compact JSON text with our own number formatting.
//
// Floats go out in the shortest form that reads back as the same 64-bit value,
// laid out the way the reference stack writes them: plain decimal for moderate
// exponents ("0.10000000149011612", "2.0"), otherwise "d.ddde-N". A whole value
// keeps ".0". Non-finite values become null. nlohmann's own dump() is not used for
// numbers because it is not always shortest and rounds ties differently.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavo::json {

void append_f64(std::string& out, double v);
// A 32-bit value is widened exactly to 64 bits first.
inline void append_f32(std::string& out, float v) { append_f64(out, static_cast<double>(v)); }
void append_string(std::string& out, std::string_view s);  // quoted and escaped; each byte of bad UTF-8 becomes U+FFFD

void append(std::string& out, const nlohmann::json& v);
void append(std::string& out, const nlohmann::ordered_json& v);

template <typename J>
std::string dump(const J& v) {
    std::string out;
    append(out, v);
    return out;
}

}  // namespace kavo::json
