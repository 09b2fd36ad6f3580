#pragma once
// Unicode normalisation forms over valid UTF-8, with reusable buffers (no allocation once warm).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::tokenizers {

enum class NormalForm { NFC, NFD, NFKC, NFKD };

// Canonical (or compatibility) decomposition in canonical order, as code points, into cps (replaced).
void decompose(std::string_view in, bool compat, std::vector<std::int32_t>& cps);

// Appends the normal form of `in` to `out`.
void append_normal_form(std::string_view in, NormalForm form, std::string& out);

}  // namespace kavo::tokenizers
