#pragma once
// One encoded input: token ids, type ids and attention mask, all of the same length.
#include <cstdint>
#include <vector>

namespace kavo::tokenizers {

struct Encoding {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> type_ids;
    std::vector<std::uint32_t> attention_mask;

    std::size_t size() const noexcept { return ids.size(); }
    void append(std::uint32_t id, std::uint32_t type_id, std::uint32_t attention = 1) {
        ids.push_back(id);
        type_ids.push_back(type_id);
        attention_mask.push_back(attention);
    }
};

}  // namespace kavo::tokenizers
