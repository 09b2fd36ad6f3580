#pragma once
// A byte-wise trie mapping strings to 32-bit values, built once and read concurrently.
// Edges live in one open-addressing table keyed by (node, byte): one probe per input byte.
#include <cstdint>
#include <string_view>
#include <vector>

namespace kavo::tokenizers {

class ByteTrie {
public:
    static constexpr std::uint32_t NONE = UINT32_MAX;

    ByteTrie();
    // Later inserts of the same key overwrite its value.
    void insert(std::string_view key, std::uint32_t value);
    std::uint32_t find(std::string_view key) const noexcept;
    bool empty() const noexcept { return values_.size() == 1 && values_[0] == NONE; }

    // Calls f(length, value) for every key that is a prefix of s, shortest first.
    template <typename F>
    void for_each_prefix(std::string_view s, F&& f) const {
        std::uint32_t node = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            node = child(node, static_cast<unsigned char>(s[i]));
            if (node == NONE) return;
            if (values_[node] != NONE) f(i + 1, values_[node]);
        }
    }

    // Length and value of the longest key that is a prefix of s; length 0 when none.
    std::pair<std::size_t, std::uint32_t> longest_prefix(std::string_view s) const noexcept {
        std::pair<std::size_t, std::uint32_t> best{0, NONE};
        for_each_prefix(s, [&](std::size_t len, std::uint32_t v) { best = {len, v}; });
        return best;
    }

private:
    std::uint32_t child(std::uint32_t node, unsigned char b) const noexcept {
        const std::uint64_t key = (static_cast<std::uint64_t>(node + 1) << 8) | b;
        for (std::size_t slot = hash(key) & mask_;; slot = (slot + 1) & mask_) {
            if (edge_keys_[slot] == key) return edge_children_[slot];
            if (edge_keys_[slot] == 0) return NONE;
        }
    }
    static std::size_t hash(std::uint64_t key) noexcept { return (key * 0x9E3779B97F4A7C15ull) >> 20; }
    void grow();

    std::vector<std::uint32_t> values_;  // per node
    std::vector<std::uint64_t> edge_keys_;
    std::vector<std::uint32_t> edge_children_;
    std::size_t mask_ = 0;
    std::size_t edges_ = 0;
};

}  // namespace kavo::tokenizers
