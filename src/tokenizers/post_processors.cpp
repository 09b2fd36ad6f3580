/*
 * Joins one or two encodings into a single output, with special tokens and type ids set by the
 * chosen processor. The append helpers extend ids, type_ids and attention_mask together, because
 * the arrays are parallel and must stay equally long. The processors reset `out` before reading
 * their inputs, so `out` must not be the same object as `a` or `b`. SequenceProcessing instead
 * passes a list through process_list, letting each step either join it or leave it alone.
 */
#include "tokenizers/post_processors.hpp"

#include <fmt/format.h>

namespace kavo::tokenizers {
namespace {

void append_with_type(const Encoding& e, std::uint32_t type_id, Encoding& out) {
    out.ids.insert(out.ids.end(), e.ids.begin(), e.ids.end());
    out.type_ids.insert(out.type_ids.end(), e.size(), type_id);
    out.attention_mask.insert(out.attention_mask.end(), e.attention_mask.begin(), e.attention_mask.end());
}

void append_as_is(const Encoding& e, Encoding& out) {
    out.ids.insert(out.ids.end(), e.ids.begin(), e.ids.end());
    out.type_ids.insert(out.type_ids.end(), e.type_ids.begin(), e.type_ids.end());
    out.attention_mask.insert(out.attention_mask.end(), e.attention_mask.begin(), e.attention_mask.end());
}

// Counts ids and not items, since one special token may expand to several: items with one and two
// ids add 3.
std::size_t count_added(const std::vector<TemplateProcessing::Item>& items) {
    std::size_t n = 0;
    for (const auto& it : items)
        if (!it.is_sequence) n += it.ids.size();
    return n;
}

}  // namespace

// `encodings` must hold at least one element. The result is built in a local because `process`
// still reads from the list, which can only be cleared afterwards.
void PostProcessor::process_list(std::vector<Encoding>& encodings, bool add_special_tokens) const {
    Encoding out;
    process(encodings[0], encodings.size() > 1 ? &encodings[1] : nullptr, add_special_tokens, out);
    encodings.clear();
    encodings.push_back(std::move(out));
}

void concatenate(const Encoding& a, const Encoding* b, Encoding& out) {
    out = a;
    if (b) append_as_is(*b, out);
}

TemplateProcessing::TemplateProcessing(std::vector<Item> single, std::vector<Item> pair)
    : single_(std::move(single)), pair_(std::move(pair)) {
    single_added_ = count_added(single_);
    pair_added_ = count_added(pair_);
}

void TemplateProcessing::process(const Encoding& a, const Encoding* b, bool add_special_tokens, Encoding& out) const {
    out = Encoding{};
    const auto& items = b ? pair_ : single_;
    // A size hint that counts each sequence once. With 5 tokens in A and a template adding 2, it
    // reserves 7.
    const std::size_t total = a.size() + (b ? b->size() : 0) + (add_special_tokens ? added_tokens(b != nullptr) : 0);
    out.ids.reserve(total);
    out.type_ids.reserve(total);
    out.attention_mask.reserve(total);
    for (const auto& it : items) {
        if (it.is_sequence) {
            const Encoding* seq = it.second ? b : &a;
            if (seq) append_with_type(*seq, it.type_id, out);
        } else if (add_special_tokens) {
            // With special tokens off these items are skipped, but the template still sets the
            // order and type ids of the sequences.
            for (auto id : it.ids) out.append(id, it.type_id);
        }
    }
}

void ClsSepProcessing::process(const Encoding& a, const Encoding* b, bool add_special_tokens, Encoding& out) const {
    out = Encoding{};
    if (!add_special_tokens) {
        // Without special tokens the RoBERTa variant still forces type 0, while the other keeps
        // the type ids as encoded.
        if (roberta_) {
            append_with_type(a, 0, out);
            if (b) append_with_type(*b, 0, out);
        } else {
            concatenate(a, b, out);
        }
        return;
    }
    out.append(cls_, 0);
    append_with_type(a, 0, out);
    out.append(sep_, 0);
    if (!b) return;
    const std::uint32_t second_type = roberta_ ? 0 : 1;
    // RoBERTa puts two separators between the sequences. For A of 3 and B of 2 tokens the result
    // has 9 tokens, against 8 in the other variant, matching the 4 and 3 from added_tokens.
    if (roberta_) out.append(sep_, 0);
    append_with_type(*b, second_type, out);
    out.append(sep_, second_type);
}

std::size_t SequenceProcessing::added_tokens(bool is_pair) const {
    std::size_t n = 0;
    for (const auto& s : steps_) n += s->added_tokens(is_pair);
    return n;
}

void SequenceProcessing::process(const Encoding& a, const Encoding* b, bool add_special_tokens, Encoding& out) const {
    std::vector<Encoding> list;
    list.push_back(a);
    if (b) list.push_back(*b);
    // Once a step has joined the pair, later steps receive one encoding and see no `b`.
    for (const auto& step : steps_) step->process_list(list, add_special_tokens);
    out = std::move(list[0]);
    // Joins what is left when no step merged the pair, for example when all of them pass through.
    for (std::size_t k = 1; k < list.size(); ++k) append_as_is(list[k], out);
}

}  // namespace kavo::tokenizers
