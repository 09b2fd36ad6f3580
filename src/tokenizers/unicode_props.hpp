#pragma once
// Character classes as the reference tokenizer sees them. Some come from older Unicode tables than
// utf8proc's (marks and controls from 8.0, normalisation marks from 9.0); newer characters are then
// treated as unassigned, exactly as the reference does.
#include <string>

namespace kavo::tokenizers {

inline bool is_ascii_punctuation(char32_t c) noexcept {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// ASCII punctuation or Unicode 8.0 category P*.
bool is_bert_punctuation(char32_t c) noexcept;
// Unicode 8.0 category Cc, Cf or Co.
bool is_bert_control(char32_t c) noexcept;
// Unicode 8.0 category Mn.
bool is_nonspacing_mark_v8(char32_t c) noexcept;
// Unicode 9.0 category Mn, Mc or Me.
bool is_mark_v9(char32_t c) noexcept;
// The CJK ideograph blocks isolated by BertNormalizer.
bool is_chinese_char(char32_t c) noexcept;
// Regex `\w`: alphabetic, marks, decimal digits, connector punctuation, joiners.
bool is_word_char(char32_t c) noexcept;
// Numeric: categories Nd, Nl, No.
bool is_numeric(char32_t c) noexcept;
bool is_assigned_after_unicode_8(char32_t c) noexcept;
bool is_assigned_after_unicode_9(char32_t c) noexcept;

// Appends the full lowercase of c (one-to-one except U+0130, which becomes "i" U+0307).
void append_lowercase(std::string& out, char32_t c);

}  // namespace kavo::tokenizers
