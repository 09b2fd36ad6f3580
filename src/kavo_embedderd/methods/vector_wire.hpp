#pragma once
// How vectors and hits are written into a result.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kavo_embedder_lib/ml/hit.hpp"

namespace kavo::embedderd::methods {

// 8-bit form of one vector: values in -127..127 and the scale m, so that an
// element is recovered as value * m / 127.
struct Int8Vector {
    float scale = 0.0f;
    std::vector<std::int8_t> values;
};
Int8Vector quantize_int8(std::span<const float> v);

// {"precision":"int8","scale":m,"values":[...]}
void append_int8_embedding(std::string& out, std::span<const float> v);
// {"precision":"fp16","values":[...]}: each element widened exactly to 64 bits,
// in shortest round-trip form; non-finite as null.
void append_full_precision_embedding(std::string& out, std::span<const float> v);
// {"id":...,"metadata":...,"score":...}; metadata only when present.
void append_hit(std::string& out, const kavo::ml::Hit& hit);

}  // namespace kavo::embedderd::methods
