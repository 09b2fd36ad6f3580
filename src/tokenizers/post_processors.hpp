#pragma once
#include <map>

#include "tokenizers/post_processor.hpp"

namespace kavo::tokenizers {

// Templates such as "[CLS] $A [SEP]" / "[CLS] $A [SEP] $B [SEP]" with a type id per item.
class TemplateProcessing final : public PostProcessor {
public:
    struct Item {
        bool is_sequence;                // else a special token
        bool second;                     // sequence B (only for sequences)
        std::vector<std::uint32_t> ids;  // special token ids
        std::uint32_t type_id;
    };
    TemplateProcessing(std::vector<Item> single, std::vector<Item> pair);
    std::size_t added_tokens(bool is_pair) const override { return is_pair ? pair_added_ : single_added_; }
    void process(const Encoding& a, const Encoding* b, bool add_special_tokens, Encoding& out) const override;

private:
    std::vector<Item> single_;
    std::vector<Item> pair_;
    std::size_t single_added_ = 0;
    std::size_t pair_added_ = 0;
};

// CLS A SEP [B SEP]; `all_type_zero` gives RoBERTa's variant, where B keeps type 0 too.
class ClsSepProcessing final : public PostProcessor {
public:
    ClsSepProcessing(std::uint32_t cls, std::uint32_t sep, bool roberta) : cls_(cls), sep_(sep), roberta_(roberta) {}
    std::size_t added_tokens(bool is_pair) const override { return is_pair ? (roberta_ ? 4 : 3) : 2; }
    void process(const Encoding& a, const Encoding* b, bool add_special_tokens, Encoding& out) const override;

private:
    std::uint32_t cls_;
    std::uint32_t sep_;
    bool roberta_;
};

// Offsets-only processors: ids pass through unchanged.
class PassThroughProcessing final : public PostProcessor {
public:
    std::size_t added_tokens(bool) const override { return 0; }
    void process(const Encoding& a, const Encoding* b, bool, Encoding& out) const override { concatenate(a, b, out); }
    void process_list(std::vector<Encoding>&, bool) const override {}
};

class SequenceProcessing final : public PostProcessor {
public:
    explicit SequenceProcessing(std::vector<PostProcessorPtr> steps) : steps_(std::move(steps)) {}
    std::size_t added_tokens(bool is_pair) const override;
    void process(const Encoding& a, const Encoding* b, bool add_special_tokens, Encoding& out) const override;

private:
    std::vector<PostProcessorPtr> steps_;
};

}  // namespace kavo::tokenizers
