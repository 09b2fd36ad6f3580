#pragma once
// The UTF-8 checks the stderr relay needs, from the shared rules.
#include <string_view>

#include "common/utf8.hpp"

namespace kavo_embedder_lib::download {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool is_valid_utf8(std::string_view s) noexcept { return kavo::utf8::is_valid(s); }

// `s` without Unicode White_Space at either end.
inline std::string_view trim_unicode_space(std::string_view s) noexcept { return kavo::utf8::trim_white_space(s); }

}  // namespace kavo_embedder_lib::download
