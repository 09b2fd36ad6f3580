/*
 * Normalizes text in two stages: a cleanup pass that drops, replaces or isolates single
 * characters, then accent stripping and lowercasing of what that pass produced. A result that is
 * pure ASCII is lowercased in place; anything else moves to a per-thread buffer and is rebuilt
 * code point by code point. The parse function at the end reads the switches from JSON and leaves
 * the accent choice open when the file does not make one.
 */
#include "tokenizers/bert_normalizer.hpp"

#include <vector>

#include "common/utf8.hpp"
#include "tokenizers/unicode_forms.hpp"
#include "tokenizers/unicode_props.hpp"

namespace kavo::tokenizers {

BertNormalizer::BertNormalizer(bool clean_text, bool handle_chinese_chars, std::optional<bool> strip_accents,
                               bool lowercase)
    : clean_text_(clean_text),
      handle_chinese_chars_(handle_chinese_chars),
      // No explicit choice: accents go when the text is lowercased.
      strip_accents_(strip_accents.value_or(lowercase)),
      lowercase_(lowercase) {}

void BertNormalizer::clean_and_isolate(std::string_view in, std::string& out) const {
    for (std::size_t i = 0; i < in.size();) {
        const auto b = static_cast<unsigned char>(in[i]);
        if (b >= 0x20 && b < 0x7F) {  // printable ASCII: nothing to clean or isolate
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        const std::size_t start = i;
        // decode moves i past the character, so [start, i) is its original byte range and can be
        // copied without encoding it again.
        const char32_t c = utf8::decode(in, i);
        if (clean_text_) {
            // Removal comes before the white-space mapping, so control "white space" such as
            // VT, FF or NEL disappears instead of becoming a space.
            if (c == 0 || c == 0xFFFD) continue;
            // Tab, newline and carriage return are exempt from the control test so that they reach
            // the white-space test below.
            if (c != '\t' && c != '\n' && c != '\r' && is_bert_control(c)) continue;
            if (utf8::is_white_space(c)) {
                out.push_back(' ');
                continue;
            }
        }
        if (handle_chinese_chars_ && is_chinese_char(c)) {
            // The spaces are added without looking at the neighbours, so two adjacent ideographs
            // end up with two spaces between them.
            out.push_back(' ');
            out.append(in.substr(start, i - start));
            out.push_back(' ');
            continue;
        }
        out.append(in.substr(start, i - start));
    }
}

void BertNormalizer::normalize(std::string_view in, std::string& out) const {
    out.clear();
    if (!clean_text_ && !handle_chinese_chars_) {
        out.assign(in);
    } else {
        clean_and_isolate(in, out);
    }
    if (!strip_accents_ && !lowercase_) return;

    bool ascii = true;
    for (unsigned char c : out)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    // ASCII holds no combining marks and nothing to decompose, so strip_accents_ has no work here
    // and only A-Z can change: 'A' is 65 and becomes 97, 'a'.
    if (ascii) {
        if (lowercase_)
            for (auto& ch : out)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
        return;
    }

    thread_local std::string staged;
    // Swapping hands the text over without a copy and lets both strings keep their capacity for
    // later calls. The buffer is per thread, so concurrent calls on one normalizer do not share
    // it.
    staged.swap(out);
    out.clear();
    if (strip_accents_) {
        thread_local std::vector<std::int32_t> cps;
        // Decomposition has to come first, as it splits a precomposed "é" into "e" and U+0301, and
        // only then can the mark be dropped by itself. The output is not composed again.
        decompose(staged, false, cps);
        for (auto cp : cps) {
            const auto c = static_cast<char32_t>(cp);
            if (is_nonspacing_mark_v8(c)) continue;
            if (lowercase_) {
                append_lowercase(out, c);
            } else {
                utf8::append(out, c);
            }
        }
        return;
    }
    for (std::size_t i = 0; i < staged.size();) append_lowercase(out, utf8::decode(staged, i));
}

Result<NormalizerPtr> parse_bert_normalizer(const Json& j, std::string_view where) {
    auto clean = get_bool(j, where, "clean_text");
    if (!clean) return fail(clean.error());
    auto chinese = get_bool(j, where, "handle_chinese_chars");
    if (!chinese) return fail(chinese.error());
    auto lower = get_bool(j, where, "lowercase");
    if (!lower) return fail(lower.error());
    std::optional<bool> strip;
    // An absent or null member leaves strip empty, and the constructor then follows lowercase. A
    // present value that is not a boolean is an error.
    if (optional_member(j, "strip_accents")) {
        auto s = get_bool(j, where, "strip_accents");
        if (!s) return fail(s.error());
        strip = *s;
    }
    return std::make_unique<BertNormalizer>(*clean, *chinese, strip, *lower);
}

}  // namespace kavo::tokenizers
