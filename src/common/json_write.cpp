/*
 * Builds compact JSON text by appending to a string the caller owns. Both append overloads forward
 * to one recursive template, which writes containers itself and hands strings and object keys to
 * append_string and floating-point values to append_f64. None of these functions clears the
 * string, so the text grows in the order in which the tree is walked.
 */
#include "common/json_write.hpp"

#include <charconv>
#include <cmath>

#include "common/utf8.hpp"

namespace kavo::json {

void append_f64(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // Both zeros compare equal to 0.0, so only signbit can tell -0.0 apart.
    if (v == 0.0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits, in scientific form: [-]d[.ddd]e[+-]XX
    char sci[64];
    auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const char* p = sci;
    const char* end = res.ptr;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    // The shortest round-trip form of a double has at most 17 significant digits, so they fit.
    char digits[32];
    int len = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[len++] = *p;
    int exp10 = 0;
    // Here p stands at the 'e'. from_chars takes a minus but not a plus, so a plus is stepped
    // over: 1.5e+02 gives digits "15", exp10 2 and kk 3.
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp10);
    const int kk = exp10 + 1;  // position of the decimal point relative to the digits

    char buf[64];
    char* o = buf;
    auto put = [&](const char* s, int n) {
        for (int i = 0; i < n; ++i) *o++ = s[i];
    };
    if (0 <= exp10 && kk <= 16) {
        // 150.0 has digits "15" and kk 3, so one zero is filled in before ".0".
        if (len <= kk) {  // whole number
            put(digits, len);
            for (int i = len; i < kk; ++i) *o++ = '0';
            put(".0", 2);
        } else {
            // 12.5 has digits "125" and kk 2: two digits go before the point, one after.
            put(digits, kk);
            *o++ = '.';
            put(digits + kk, len - kk);
        }
    } else if (-5 < kk && kk <= 0) {
        // 0.00012 is 1.2e-04, so kk is -3 and three zeros follow the point before "12".
        put("0.", 2);
        for (int i = 0; i < -kk; ++i) *o++ = '0';
        put(digits, len);
    } else {
        *o++ = digits[0];
        if (len > 1) {
            *o++ = '.';
            put(digits + 1, len - 1);
        }
        *o++ = 'e';
        // Written as a plain integer, the exponent has no plus sign and no padding: 1e+16 becomes
        // "1e16", 1.5e-07 becomes "1.5e-7".
        o = std::to_chars(o, buf + sizeof buf, exp10).ptr;
    }
    out.append(buf, static_cast<std::size_t>(o - buf));
}

namespace {

// A template because the two nlohmann types differ in key order: json iterates its keys sorted,
// ordered_json as inserted, and the output follows that. Each level of nesting costs one level of
// recursion.
template <typename J>
void append_value(std::string& out, const J& v) {
    using T = nlohmann::detail::value_t;
    switch (v.type()) {
        case T::null:
        case T::discarded: out += "null"; return;
        case T::boolean: out += v.template get<bool>() ? "true" : "false"; return;
        case T::number_integer: out += std::to_string(v.template get<std::int64_t>()); return;
        case T::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); return;
        case T::number_float: append_f64(out, v.template get<double>()); return;
        case T::string: append_string(out, v.template get_ref<const std::string&>()); return;
        case T::binary: out += "null"; return;
        case T::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                append_value(out, e);
            }
            out.push_back(']');
            return;
        }
        case T::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                append_string(out, it.key());
                out.push_back(':');
                append_value(out, it.value());
            }
            out.push_back('}');
            return;
        }
    }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // Every byte of an ill-formed sequence becomes one U+FFFD of its own.
            const std::size_t n = utf8::sequence_length(s, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                // A well-formed sequence is copied whole, since JSON needs no escapes above ASCII.
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

void append(std::string& out, const nlohmann::json& v) { append_value(out, v); }
void append(std::string& out, const nlohmann::ordered_json& v) { append_value(out, v); }

}  // namespace kavo::json
