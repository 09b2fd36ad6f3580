/*
 * Character classes are decided from the category utf8proc reports, after cheap tests for ASCII
 * and fixed ranges. Where a class must follow an older Unicode version, the category alone is not
 * enough: a sorted age table is searched, and a character found in it is refused. The functions
 * are stateless apart from the constant tables, so they can be called in any order.
 */
#include "tokenizers/unicode_props.hpp"

#include <utf8proc.h>
#include <algorithm>

#include "common/utf8.hpp"
#include "tokenizers/unicode_age_table.hpp"

namespace kavo::tokenizers {
namespace {

// The ranges must be sorted by first and must not overlap; both ends are inclusive. The search
// finds the first range starting after c, so only the one before it can hold c. With {10-19,
// 30-39}, 25 lands on the second range and fails against 19, while 35 lands on the end and passes
// against 39.
bool in_ranges(const CodePointRange* ranges, std::size_t n, char32_t c) noexcept {
    const auto* end = ranges + n;
    const auto* it = std::upper_bound(ranges, end, c, [](char32_t v, const CodePointRange& r) { return v < r.first; });
    return it != ranges && c <= (it - 1)->last;
}

utf8proc_category_t category(char32_t c) noexcept { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

}  // namespace

bool is_assigned_after_unicode_8(char32_t c) noexcept {
    // Rejects characters below the first range without a search; reading element 0 needs a table
    // that is not empty.
    return c >= ASSIGNED_AFTER_UNICODE_8[0].first &&
           in_ranges(ASSIGNED_AFTER_UNICODE_8, ASSIGNED_AFTER_UNICODE_8_SIZE, c);
}

bool is_assigned_after_unicode_9(char32_t c) noexcept {
    return c >= ASSIGNED_AFTER_UNICODE_9[0].first &&
           in_ranges(ASSIGNED_AFTER_UNICODE_9, ASSIGNED_AFTER_UNICODE_9_SIZE, c);
}

bool is_bert_punctuation(char32_t c) noexcept {
    // ASCII has its own rule because it also takes symbols such as `$` and `+`, which Unicode puts
    // in the S categories.
    if (c < 0x80) return is_ascii_punctuation(c);
    switch (category(c)) {
        case UTF8PROC_CATEGORY_PC:
        case UTF8PROC_CATEGORY_PD:
        case UTF8PROC_CATEGORY_PS:
        case UTF8PROC_CATEGORY_PE:
        case UTF8PROC_CATEGORY_PI:
        case UTF8PROC_CATEGORY_PF:
        case UTF8PROC_CATEGORY_PO: return !is_assigned_after_unicode_8(c);
        default: return false;
    }
}

bool is_bert_control(char32_t c) noexcept {
    if (c < 0x80) return c < 0x20 || c == 0x7F;
    switch (category(c)) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        // Unassigned code points and surrogates are in neither group and fall to the default.
        case UTF8PROC_CATEGORY_CO: return !is_assigned_after_unicode_8(c);
        default: return false;
    }
}

bool is_nonspacing_mark_v8(char32_t c) noexcept {
    // No nonspacing mark lies below U+0300, so the comparison saves a lookup for Latin text.
    return c >= 0x300 && category(c) == UTF8PROC_CATEGORY_MN && !is_assigned_after_unicode_8(c);
}

bool is_mark_v9(char32_t c) noexcept {
    if (c < 0x300) return false;
    const auto cat = category(c);
    return (cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cat == UTF8PROC_CATEGORY_ME) &&
           !is_assigned_after_unicode_9(c);
}

bool is_chinese_char(char32_t c) noexcept {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_word_char(char32_t c) noexcept {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    // Both joiners have category Cf, which the switch below would reject.
    if (c == 0x200C || c == 0x200D) return true;
    // Other_Alphabetic symbols: circled and squared Latin letters.
    if ((c >= 0x24B6 && c <= 0x24E9) || (c >= 0x1F130 && c <= 0x1F149) || (c >= 0x1F150 && c <= 0x1F169) ||
        (c >= 0x1F170 && c <= 0x1F189))
        return true;
    // Category No is left out, so U+00B2 (superscript two) is not a word character although
    // is_numeric accepts it.
    switch (category(c)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_PC: return true;
        default: return false;
    }
}

bool is_numeric(char32_t c) noexcept {
    if (c < 0x80) return c >= '0' && c <= '9';
    const auto cat = category(c);
    return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

void append_lowercase(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        return;
    }
    // utf8proc_tolower returns a single code point, so the one two-character result has to be
    // written by hand.
    if (c == 0x130) {
        out.append("i\xCC\x87");
        return;
    }
    utf8::append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
}

}  // namespace kavo::tokenizers
