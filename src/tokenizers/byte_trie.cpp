/*
 * Builds the trie and looks up whole keys in it. Nodes are indices into values_, with node 0 as
 * the root, and edges sit in a hash table with linear probing; insert follows existing edges and
 * adds a node for each missing one, while find gives up at the first missing edge.
 */
#include "tokenizers/byte_trie.hpp"

namespace kavo::tokenizers {

ByteTrie::ByteTrie() : values_(1, NONE), edge_keys_(64, 0), edge_children_(64, NONE), mask_(63) {}

void ByteTrie::grow() {
    std::vector<std::uint64_t> keys(edge_keys_.size() * 2, 0);
    std::vector<std::uint32_t> children(keys.size(), NONE);
    const std::size_t mask = keys.size() - 1;
    for (std::size_t i = 0; i < edge_keys_.size(); ++i) {
        // Key 0 marks a free slot. Real keys cannot be 0, because they carry node + 1 in the upper
        // bits: byte 0x61 under the root gives 0x161.
        if (edge_keys_[i] == 0) continue;
        std::size_t slot = hash(edge_keys_[i]) & mask;
        while (keys[slot] != 0) slot = (slot + 1) & mask;
        keys[slot] = edge_keys_[i];
        children[slot] = edge_children_[i];
    }
    edge_keys_ = std::move(keys);
    edge_children_ = std::move(children);
    mask_ = mask;
}

void ByteTrie::insert(std::string_view key, std::uint32_t value) {
    std::uint32_t node = 0;
    for (unsigned char b : key) {
        std::uint32_t next = child(node, b);
        if (next == NONE) {
            // Keeps the table at most half full, so a probe always meets a free slot and ends.
            // With 64 slots the 33rd edge triggers the growth, as 33 * 2 > 64. Growing must
            // precede the slot search, since it moves the edges.
            if ((edges_ + 1) * 2 > edge_keys_.size()) grow();
            next = static_cast<std::uint32_t>(values_.size());
            values_.push_back(NONE);
            const std::uint64_t k = (static_cast<std::uint64_t>(node + 1) << 8) | b;
            std::size_t slot = hash(k) & mask_;
            while (edge_keys_[slot] != 0) slot = (slot + 1) & mask_;
            edge_keys_[slot] = k;
            edge_children_[slot] = next;
            ++edges_;
        }
        node = next;
    }
    values_[node] = value;
}

std::uint32_t ByteTrie::find(std::string_view key) const noexcept {
    std::uint32_t node = 0;
    for (unsigned char b : key) {
        node = child(node, b);
        if (node == NONE) return NONE;
    }
    // A node that is only part of a longer key still holds NONE, so it reads the same as a missing
    // key.
    return values_[node];
}

}  // namespace kavo::tokenizers
