#pragma once
// The few UTF-8 checks the stderr relay needs.
#include <string_view>

namespace kavo_embedder_lib::download {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) noexcept;

// `s` (valid UTF-8) without Unicode White_Space at either end.
std::string_view trim_unicode_space(std::string_view s) noexcept;

}  // namespace kavo_embedder_lib::download
