/*
 * Implements the simple text normalizers, each writing its result to out, and a sequence that
 * chains them. Most clear out before reading the input, so the input must not be a view into out.
 */
#include "tokenizers/basic_normalizers.hpp"

#include "common/utf8.hpp"
#include "tokenizers/unicode_props.hpp"

namespace kavo::tokenizers {

void UnicodeFormNormalizer::normalize(std::string_view in, std::string& out) const {
    out.clear();
    append_normal_form(in, form_, out);
}

void LowercaseNormalizer::normalize(std::string_view in, std::string& out) const {
    out.clear();
    for (std::size_t i = 0; i < in.size();) append_lowercase(out, utf8::decode(in, i));
}

void StripNormalizer::normalize(std::string_view in, std::string& out) const {
    std::string_view kept = in;
    if (left_) kept = utf8::trim_white_space_start(kept);
    if (right_) kept = utf8::trim_white_space_end(kept);
    out.assign(kept);
}

void StripAccentsNormalizer::normalize(std::string_view in, std::string& out) const {
    out.clear();
    // Nothing is decomposed here, so an accent goes only where it is a separate code point; kept
    // characters are copied as their original bytes.
    for (std::size_t i = 0; i < in.size();) {
        const std::size_t start = i;
        const char32_t c = utf8::decode(in, i);
        if (!is_mark_v9(c)) out.append(in.substr(start, i - start));
    }
}

void PrependNormalizer::normalize(std::string_view in, std::string& out) const {
    out.clear();
    // Empty input stays empty instead of becoming a lone prefix.
    if (in.empty()) return;
    out.append(prefix_);
    out.append(in);
}

void NmtNormalizer::normalize(std::string_view in, std::string& out) const {
    out.clear();
    for (std::size_t i = 0; i < in.size();) {
        const std::size_t start = i;
        const char32_t c = utf8::decode(in, i);
        // These control characters vanish, while those in the next test each become one space,
        // with no collapsing: "a\t\nb" gives "a", two spaces, "b". U+0000 is in neither set and is
        // kept.
        if ((c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F || c == 0x8F || c == 0x9F)
            continue;
        if (c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x1680 || (c >= 0x200B && c <= 0x200F) ||
            c == 0x2028 || c == 0x2029 || c == 0x2581 || c == 0xFEFF || c == 0xFFFD) {
            out.push_back(' ');
            continue;
        }
        out.append(in.substr(start, i - start));
    }
}

void SequenceNormalizer::normalize(std::string_view in, std::string& out) const {
    if (steps_.empty()) {
        out.assign(in);
        return;
    }
    // Steps write alternately into out and a local scratch string.
    std::string scratch;
    std::string_view current = in;
    std::string* dst = &out;
    std::string* other = &scratch;
    for (std::size_t k = 0; k < steps_.size(); ++k) {
        steps_[k]->normalize(current, *dst);
        // The view is renewed after each step because the next one reads this buffer while writing
        // the other.
        current = *dst;
        std::swap(dst, other);
    }
    // The last result sits in *other.
    if (other != &out) out.swap(*other);
}

}  // namespace kavo::tokenizers
