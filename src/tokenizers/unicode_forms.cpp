/*
 * Converts UTF-8 text to a Unicode normal form with utf8proc, while treating characters newer than
 * Unicode 9.0 as inert. Both public functions first look for such characters: without any, the
 * text is converted in one go, otherwise it is cut around them and each stretch is converted
 * alone. One function yields decomposed code points, the other appends UTF-8.
 */
#include "tokenizers/unicode_forms.hpp"

#include <utf8proc.h>

#include "common/utf8.hpp"
#include "tokenizers/unicode_props.hpp"

namespace kavo::tokenizers {
namespace {

// ASCII text is unchanged by all four normal forms, so append_normal_form can copy it directly.
// The unsigned type matters: with a signed char, bytes from 0x80 up would compare as negative.
bool is_ascii(std::string_view s) noexcept {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

utf8proc_option_t options_for(NormalForm form) {
    switch (form) {
        case NormalForm::NFC: return static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE);
        case NormalForm::NFD: return static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
        case NormalForm::NFKC:
            return static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
        case NormalForm::NFKD:
            return static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
    }
    return UTF8PROC_STABLE;
}

// On return cps holds exactly the result. utf8proc reports the count it needs even when the buffer
// is too small, so a second pass suffices: U+FDFA takes 3 bytes but expands to 18 code points in
// NFKD, more than the 11 slots of a fresh buffer.
void decompose_with(std::string_view in, utf8proc_option_t options, std::vector<std::int32_t>& cps) {
    if (cps.size() < in.size() + 8) cps.resize(in.size() + 8);
    for (;;) {
        const auto n = utf8proc_decompose(reinterpret_cast<const utf8proc_uint8_t*>(in.data()),
                                          static_cast<utf8proc_ssize_t>(in.size()), cps.data(),
                                          static_cast<utf8proc_ssize_t>(cps.size()), options);
        if (n < 0) {  // cannot happen on valid UTF-8; keep the input's characters unchanged
            cps.clear();
            for (std::size_t i = 0; i < in.size();) cps.push_back(static_cast<std::int32_t>(utf8::decode(in, i)));
            return;
        }
        if (static_cast<std::size_t>(n) <= cps.size()) {
            cps.resize(static_cast<std::size_t>(n));
            return;
        }
        cps.resize(static_cast<std::size_t>(n));
    }
}

// Characters assigned after Unicode 9.0 are unassigned for the reference's normalisation data: no
// decomposition, combining class 0, never composed. Such a character splits the text into
// segments normalised on their own and is itself copied unchanged.
template <typename Segment, typename Newer>
void by_unicode9_segments(std::string_view in, Segment segment, Newer newer) {
    // Decoding moves i past the character, so its start is saved first. For "ab", a newer 4-byte
    // character and "cd", the calls are segment("ab"), newer(c), segment("cd"), with seg_start
    // moving to 6. Adjacent newer characters produce no empty segment.
    std::size_t seg_start = 0;
    for (std::size_t i = 0; i < in.size();) {
        if (static_cast<unsigned char>(in[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        const char32_t c = utf8::decode(in, i);
        if (!is_assigned_after_unicode_9(c)) continue;
        if (seg_start < start) segment(in.substr(seg_start, start - seg_start));
        newer(c);
        seg_start = i;
    }
    if (seg_start < in.size()) segment(in.substr(seg_start));
}

bool has_newer_than_unicode9(std::string_view in) {
    for (std::size_t i = 0; i < in.size();) {
        if (static_cast<unsigned char>(in[i]) < 0x80) {
            ++i;
            continue;
        }
        if (is_assigned_after_unicode_9(utf8::decode(in, i))) return true;
    }
    return false;
}

void append_segment_form(std::string_view in, NormalForm form, std::string& out) {
    thread_local std::vector<std::int32_t> cps;
    const auto options = options_for(form);
    decompose_with(in, options, cps);
    std::size_t n = cps.size();
    if (form == NormalForm::NFC || form == NormalForm::NFKC) {
        // Composition works in place on the decomposed code points and returns the new, possibly
        // smaller count: e followed by U+0301 goes from 2 to 1. Entries past n are stale, and on
        // an error the decomposed form is written instead.
        const auto r = utf8proc_normalize_utf32(cps.data(), static_cast<utf8proc_ssize_t>(n), options);
        if (r >= 0) n = static_cast<std::size_t>(r);
    }
    for (std::size_t i = 0; i < n; ++i) utf8::append(out, static_cast<char32_t>(cps[i]));
}

}  // namespace

// Replaces the contents of cps. In the segmented case cps is the buffer each segment overwrites,
// so results are gathered in a separate vector and moved over at the end.
void decompose(std::string_view in, bool compat, std::vector<std::int32_t>& cps) {
    const auto options = compat ? options_for(NormalForm::NFKD) : options_for(NormalForm::NFD);
    if (!has_newer_than_unicode9(in)) {
        decompose_with(in, options, cps);
        return;
    }
    std::vector<std::int32_t> all;
    by_unicode9_segments(
        in,
        [&](std::string_view seg) {
            decompose_with(seg, options, cps);
            all.insert(all.end(), cps.begin(), cps.end());
        },
        [&](char32_t c) { all.push_back(static_cast<std::int32_t>(c)); });
    cps = std::move(all);
}

// Adds to the end of `out` without clearing it. Marks on opposite sides of a newer character are
// neither reordered nor composed across it, since each side is converted separately.
void append_normal_form(std::string_view in, NormalForm form, std::string& out) {
    if (is_ascii(in)) {
        out.append(in);
        return;
    }
    if (!has_newer_than_unicode9(in)) {
        append_segment_form(in, form, out);
        return;
    }
    by_unicode9_segments(
        in, [&](std::string_view seg) { append_segment_form(seg, form, out); },
        [&](char32_t c) { utf8::append(out, c); });
}

}  // namespace kavo::tokenizers
