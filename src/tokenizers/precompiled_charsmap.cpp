/*
 * Turns a base64 blob into a lookup map and rewrites text with it. parse_precompiled_normalizer
 * chains decoding, parsing and wrapping in a normalizer, and stops at the first error. Parsing
 * copies the trie and the pool, then runs transform once per ASCII character to fill a table, so
 * apply handles runs of ASCII without walking the trie. Other text is cut into grapheme clusters,
 * which are looked up whole when short and otherwise character by character.
 */
#include "tokenizers/precompiled_charsmap.hpp"

#include <cstring>

#include <fmt/format.h>
#include <utf8proc.h>

#include "common/utf8.hpp"

namespace kavo::tokenizers {
namespace {

bool has_leaf(std::uint32_t u) { return (u >> 8) & 1; }
std::uint32_t value_of(std::uint32_t u) { return u & 0x7FFFFFFF; }
// Bit 31 stays in the label, so a unit that has it set never equals a key byte and cannot be taken
// as a transition.
std::uint32_t label_of(std::uint32_t u) { return u & 0x800000FF; }
// Bit 9 selects a scale: when set, the upper 22 bits are shifted left by 8, since 512 >> 6 is 8;
// otherwise by 0.
std::uint32_t offset_of(std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] != '='; ++i) {
        const int v = base64_value(text[i]);
        if (v < 0) return fail(fmt::format("invalid base64 character at offset {}", i));
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // For "QU" the values are 16 and 20: acc is 1044 with 12 bits, so 1044 >> 4 = 65 goes
            // out and 4 bits wait. The mask drops bits already written.
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    for (; i < text.size(); ++i)
        if (text[i] != '=') return fail("invalid base64 padding");
    return out;
}

Result<PrecompiledCharsmap> PrecompiledCharsmap::parse(std::string_view blob) {
    PrecompiledCharsmap map;
    // Each entry starts as "unchanged", which the early return for an empty blob relies on.
    map.ascii_.fill({-1, 0});
    if (blob.empty()) return map;  // no map: identity
    if (blob.size() < 4) return fail("precompiled charsmap is truncated");
    std::uint32_t trie_size;
    std::memcpy(&trie_size, blob.data(), 4);  // little-endian, as on every supported host
    // The length check above keeps the subtraction from wrapping. A 20-byte blob can hold a trie
    // of at most 16 bytes, or 4 units.
    if (trie_size % 4 != 0 || trie_size == 0 || trie_size > blob.size() - 4)
        return fail(fmt::format("precompiled charsmap declares a trie of {} bytes in a map of {} bytes", trie_size,
                                blob.size()));
    map.units_.resize(trie_size / 4);
    std::memcpy(map.units_.data(), blob.data() + 4, trie_size);
    map.pool_.assign(blob.substr(4 + trie_size));
    for (int c = 0; c < 128; ++c) {
        const char ch = static_cast<char>(c);
        const auto r = map.transform(std::string_view(&ch, 1));
        // An empty replacement gets a valid offset with length 0, so apply deletes the character;
        // only -1 means keep it.
        map.ascii_[c] = r ? std::make_pair(static_cast<std::int32_t>(r->data() - map.pool_.data()),
                                           static_cast<std::int32_t>(r->size()))
                          : std::make_pair(-1, 0);
    }
    return map;
}

std::optional<std::string_view> PrecompiledCharsmap::transform(std::string_view key) const noexcept {
    if (units_.empty()) return std::nullopt;
    const std::size_t n = units_.size();
    std::size_t pos = offset_of(units_[0]);
    for (unsigned char b : key) {
        if (b == 0) break;
        pos ^= b;
        if (pos >= n) return std::nullopt;
        const std::uint32_t u = units_[pos];
        if (label_of(u) != b) return std::nullopt;
        // pos is now the base for the next byte and, when the unit has a leaf, also the index of
        // the value unit.
        pos ^= offset_of(u);
        if (has_leaf(u)) {
            if (pos >= n) return std::nullopt;
            // The shortest mapped prefix wins.
            const std::size_t at = value_of(units_[pos]);
            if (at >= pool_.size()) return std::nullopt;
            const auto end = pool_.find('\0', at);
            return std::string_view(pool_).substr(at, (end == std::string::npos ? pool_.size() : end) - at);
        }
    }
    return std::nullopt;
}

void PrecompiledCharsmap::apply(std::string_view in, std::string& out) const {
    std::size_t i = 0;
    utf8proc_int32_t state = 0;
    while (i < in.size()) {
        // An ASCII character followed by ASCII (or the end) is a cluster of its own, CR LF aside.
        const auto b = static_cast<unsigned char>(in[i]);
        if (b < 0x80 && (i + 1 == in.size() ||
                         (static_cast<unsigned char>(in[i + 1]) < 0x80 && !(b == '\r' && in[i + 1] == '\n')))) {
            if (const auto [at, len] = ascii_[b]; at >= 0) {
                out.append(pool_, static_cast<std::size_t>(at), static_cast<std::size_t>(len));
            } else {
                out.push_back(static_cast<char>(b));
            }
            ++i;
            continue;
        }
        // One extended grapheme cluster: [i, end).
        const std::size_t start = i;
        std::size_t end = i;
        char32_t prev = utf8::decode(in, end);
        // The break state belongs to one cluster; a value left from the previous one could shift
        // where this one ends.
        state = 0;
        while (end < in.size()) {
            // end moves only once the character is known to belong, so a character that breaks
            // starts the next cluster.
            std::size_t probe = end;
            const char32_t c = utf8::decode(in, probe);
            if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), static_cast<utf8proc_int32_t>(c),
                                                 &state))
                break;
            prev = c;
            end = probe;
        }
        i = end;
        const auto cluster = in.substr(start, end - start);
        // Short clusters are looked up whole; characters after the mapped prefix are dropped.
        if (cluster.size() < 6) {
            if (auto r = transform(cluster)) {
                out.append(*r);
                continue;
            }
        }
        // Reached by clusters of 6 bytes or more and by short ones without a mapping; unmapped
        // characters are copied byte for byte.
        for (std::size_t k = 0; k < cluster.size();) {
            const std::size_t cs = k;
            utf8::decode(cluster, k);
            const auto ch = cluster.substr(cs, k - cs);
            if (auto r = transform(ch)) {
                out.append(*r);
            } else {
                out.append(ch);
            }
        }
    }
}

void PrecompiledNormalizer::normalize(std::string_view in, std::string& out) const {
    // apply only appends, so old content must go first; `in` must therefore not view `out`.
    out.clear();
    map_.apply(in, out);
}

Result<NormalizerPtr> parse_precompiled_normalizer(const Json& j, std::string_view where) {
    auto text = get_string(j, where, "precompiled_charsmap");
    if (!text) return fail(text.error());
    auto blob = decode_base64(*text);
    if (!blob) return fail(fmt::format("{}.precompiled_charsmap: {}", where, blob.error().message()));
    auto map = PrecompiledCharsmap::parse(*blob);
    if (!map) return fail(fmt::format("{}.precompiled_charsmap: {}", where, map.error().message()));
    return std::make_unique<PrecompiledNormalizer>(std::move(*map));
}

}  // namespace kavo::tokenizers
