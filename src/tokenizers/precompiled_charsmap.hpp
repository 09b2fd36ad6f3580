#pragma once
// SentencePiece's precompiled character map: a double-array trie from UTF-8 sequences to
// replacement strings, applied one extended grapheme cluster at a time.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizers/normalizer.hpp"

namespace kavo::tokenizers {

class PrecompiledCharsmap {
public:
    // Parses the binary map (u32 trie size, trie units, NUL-terminated replacement pool).
    static Result<PrecompiledCharsmap> parse(std::string_view blob);

    // Replacement for the shortest mapped prefix of key, if any.
    std::optional<std::string_view> transform(std::string_view key) const noexcept;
    // Appends the mapped form of `in` to `out`.
    void apply(std::string_view in, std::string& out) const;
    bool empty() const noexcept { return units_.empty(); }

private:
    std::vector<std::uint32_t> units_;
    std::string pool_;
    // Replacement of each ASCII character on its own, as (pool offset, length); offset -1 when the
    // character stays unchanged. Offsets, not views, so the map can be moved.
    std::array<std::pair<std::int32_t, std::int32_t>, 128> ascii_{};
};

class PrecompiledNormalizer final : public Normalizer {
public:
    explicit PrecompiledNormalizer(PrecompiledCharsmap map) : map_(std::move(map)) {}
    void normalize(std::string_view in, std::string& out) const override;

private:
    PrecompiledCharsmap map_;
};

Result<std::string> decode_base64(std::string_view text);
Result<NormalizerPtr> parse_precompiled_normalizer(const Json& j, std::string_view where);

}  // namespace kavo::tokenizers
