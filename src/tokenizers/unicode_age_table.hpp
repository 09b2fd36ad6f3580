#pragma once
// Code points assigned in Unicode versions after 8.0 and after 9.0 (sorted, disjoint, inclusive).
#include <cstddef>

namespace kavo::tokenizers {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

extern const CodePointRange ASSIGNED_AFTER_UNICODE_8[];
extern const std::size_t ASSIGNED_AFTER_UNICODE_8_SIZE;
extern const CodePointRange ASSIGNED_AFTER_UNICODE_9[];
extern const std::size_t ASSIGNED_AFTER_UNICODE_9_SIZE;

}  // namespace kavo::tokenizers
