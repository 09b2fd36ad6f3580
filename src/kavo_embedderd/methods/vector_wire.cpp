/*
 * Writes embeddings and rerank hits as JSON text appended to the caller's string. Int8 embeddings
 * are first scaled so that the largest magnitude maps to 127, and that magnitude is sent along as
 * the scale; full-precision ones are written float by float.
 */
#include "kavo_embedderd/methods/vector_wire.hpp"

#include <charconv>
#include <cmath>

#include "common/json_write.hpp"

namespace kavo::embedderd::methods {

namespace {

// The float nearest to 1e-10: the smallest scale, so an all-zero vector still
// has a finite factor.
constexpr float MIN_SCALE = 1e-10f;

void append_int(std::string& out, int v) {
    // Enough for the int8 values passed in, whose longest text is the four characters of -127.
    char buf[8];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

}  // namespace

Int8Vector quantize_int8(std::span<const float> v) {
    float m = 0.0f;
    for (float x : v)
        if (!std::isnan(x)) m = std::fmax(m, std::fabs(x));
    m = std::fmax(m, MIN_SCALE);
    // For 0.5 and -0.25, m is 0.5 and the factor 254, giving 127 and -63.5, which rounds to -64. A
    // reader recovers about value * scale / 127.
    const float factor = 127.0f / m;
    Int8Vector q;
    q.scale = m;
    q.values.reserve(v.size());
    for (float x : v) {
        const float scaled = x * factor;
        // Catches NaN inputs and also infinity, where the factor is 0 and infinity * 0 is NaN;
        // converting NaN to an integer would be undefined.
        if (std::isnan(scaled)) {
            q.values.push_back(0);
            continue;
        }
        const float r = std::fmin(std::fmax(std::round(scaled), -127.0f), 127.0f);  // halves away from zero
        q.values.push_back(static_cast<std::int8_t>(r));
    }
    return q;
}

void append_int8_embedding(std::string& out, std::span<const float> v) {
    const Int8Vector q = quantize_int8(v);
    out += R"({"precision":"int8","scale":)";
    kavo::json::append_f32(out, q.scale);
    out += R"(,"values":[)";
    for (std::size_t i = 0; i < q.values.size(); ++i) {
        if (i) out.push_back(',');
        append_int(out, q.values[i]);
    }
    out += "]}";
}

void append_full_precision_embedding(std::string& out, std::span<const float> v) {
    out += R"({"precision":"fp16","values":[)";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(',');
        kavo::json::append_f32(out, v[i]);
    }
    out += "]}";
}

void append_hit(std::string& out, const kavo::ml::Hit& hit) {
    out += R"({"id":)";
    kavo::json::append_string(out, hit.id);
    // Absent metadata leaves the member out instead of writing null.
    if (hit.metadata) {
        out += R"(,"metadata":)";
        kavo::json::append(out, *hit.metadata);
    }
    out += R"(,"score":)";
    kavo::json::append_f32(out, hit.score);
    out.push_back('}');
}

}  // namespace kavo::embedderd::methods
