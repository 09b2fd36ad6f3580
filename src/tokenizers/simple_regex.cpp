/*
 * Compiles a regular expression subset into a small instruction program and searches text with it
 * by backtracking. RegexCompiler parses the pattern by recursive descent into a Node tree, storing
 * character classes in the SimpleRegex on the way; emit then turns the tree into instructions that
 * refer to classes and jump targets by index. find tries start positions from left to right and
 * calls run for each, which follows one path and keeps the alternatives on a stack. The Memo of
 * visited states is per thread and shared by the starts of one search, so it must be cleared
 * between searches.
 */
#include "tokenizers/simple_regex.hpp"

#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <utf8proc.h>

#include "common/utf8.hpp"
#include "tokenizers/unicode_props.hpp"

namespace kavo::tokenizers {
namespace {

// Category selectors beyond utf8proc's single categories (1..29).
constexpr std::int16_t SEL_SPACE = 100;
constexpr std::int16_t SEL_WORD = 101;
constexpr std::int16_t SEL_DIGIT = 102;
constexpr std::int16_t SEL_HSPACE = 103;
// 'L' is 76, so \p{L} becomes 276. The sums stay below SEL_NOT, which keeps the negated form,
// 1276, distinct.
constexpr std::int16_t SEL_MAJOR = 200;  // + major letter ('L', 'M', ...)
constexpr std::int16_t SEL_NOT = 1000;   // added to a selector to negate it

bool selector_matches(std::int16_t sel, char32_t c) {
    // Negation is peeled off first, so the code below sees plain selectors only: 1102 becomes the
    // inverse of 102.
    if (sel >= SEL_NOT) return !selector_matches(static_cast<std::int16_t>(sel - SEL_NOT), c);
    switch (sel) {
        case SEL_SPACE: return utf8::is_white_space(c);
        case SEL_WORD:
            // Oniguruma's word class: no joiners, but its Latin-1 table counts the superscript
            // digits and vulgar fractions as word characters.
            if (c == 0x200C || c == 0x200D) return false;
            if (c == 0xB2 || c == 0xB3 || c == 0xB9 || c == 0xBC || c == 0xBD || c == 0xBE) return true;
            return is_word_char(c);
        case SEL_DIGIT:
            return c < 0x80 ? (c >= '0' && c <= '9')
                            : utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND;
        case SEL_HSPACE:
            return c == ' ' || c == '\t' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
                   c == 0x205F || c == 0x3000;
        default: break;
    }
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    // The named selectors have returned by now, so a value from 200 up carries a major letter and
    // a smaller one is a category number.
    if (sel >= SEL_MAJOR) {
        const char major = static_cast<char>(sel - SEL_MAJOR);
        const char* name = utf8proc_category_string(static_cast<utf8proc_int32_t>(c));
        return name != nullptr && name[0] == major;
    }
    return cat == sel;
}

// Returns a selector, or -1 for an unknown name. The comparison is case-sensitive and the caller
// adds any negation.
std::int16_t category_by_name(std::string_view name) {
    // The order must follow utf8proc's category enum, because the index is returned as the
    // category: "Nd" sits at 9, the value of UTF8PROC_CATEGORY_ND.
    static const char* const NAMES[] = {"Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd",
                                        "Nl", "No", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm",
                                        "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co"};
    for (std::int16_t k = 0; k < 30; ++k)
        if (name == NAMES[k]) return k;
    if (name.size() == 1 && std::string_view("LMNPSZC").find(name[0]) != std::string_view::npos)
        return static_cast<std::int16_t>(SEL_MAJOR + name[0]);
    static const std::pair<const char*, char> LONG[] = {{"Letter", 'L'},      {"Mark", 'M'},   {"Number", 'N'},
                                                        {"Punctuation", 'P'}, {"Symbol", 'S'}, {"Separator", 'Z'},
                                                        {"Other", 'C'}};
    for (const auto& [n, m] : LONG)
        if (name == n) return static_cast<std::int16_t>(SEL_MAJOR + m);
    if (name == "Space" || name == "White_Space") return SEL_SPACE;
    if (name == "Word") return SEL_WORD;
    if (name == "Digit") return SEL_DIGIT;
    return -1;
}

// One parse tree node. kind decides which fields count: c for Char, cls for Class, min, max and
// greedy for Repeat. Concat and Alt have a list of kids, while Repeat and the lookaheads have
// exactly one.
struct Node {
    enum Kind { Char, Any, Class, Concat, Alt, Repeat, Bol, Eol, Look, NegLook } kind;
    char32_t c = 0;
    // Index into classes_ of the regex being built.
    std::uint32_t cls = 0;
    int min = 0;
    int max = -1;  // -1: unbounded
    bool greedy = true;
    std::vector<std::unique_ptr<Node>> kids;
};
using NodePtr = std::unique_ptr<Node>;

NodePtr make(Node::Kind k) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    return n;
}

}  // namespace

// The items are alternatives and the negation applies to their union, so `[^\w\s]` accepts a
// character that is in neither set. An item with a negative category is an inclusive range.
bool SimpleRegex::CharClass::matches(char32_t c) const {
    bool hit = false;
    for (const auto& it : items) {
        if (it.category < 0 ? (c >= it.lo && c <= it.hi) : selector_matches(it.category, c)) {
            hit = true;
            break;
        }
    }
    return hit != negated;
}

class RegexCompiler {
public:
    // The pattern is only viewed, so its text must outlive the compiler; re is filled in place.
    RegexCompiler(std::string_view p, SimpleRegex& re) : p_(p), re_(re) {}

    Status compile() {
        auto root = parse_alt();
        if (!root) return fail(root.error());
        // Parsing stops early only at a `)` that no group opened, so leftover input here has one
        // cause.
        if (i_ < p_.size()) return error("unbalanced `)`");
        if (auto s = emit(**root); !s) return s;
        re_.prog_.push_back({SimpleRegex::Op::Match});
        return {};
    }

private:
    // The offset is where i_ stands when the error is raised, which can be just past the culprit:
    // `\y` is reported at offset 2.
    std::unexpected<Error> error(std::string_view what) const {
        return fail(fmt::format("unsupported regex `{}`: {} at offset {}", p_, what, i_));
    }
    bool at_end() const { return i_ >= p_.size(); }
    // Valid only before the end of the pattern; there is no check here.
    char peek() const { return p_[i_]; }
    char32_t take_char() { return utf8::decode(p_, i_); }

    // A lone branch is returned as it is, without an Alt node. A branch may be empty, so `a|` also
    // matches the empty string.
    Result<NodePtr> parse_alt() {
        auto first = parse_concat();
        if (!first) return first;
        if (at_end() || peek() != '|') return first;
        auto alt = make(Node::Alt);
        alt->kids.push_back(std::move(*first));
        while (!at_end() && peek() == '|') {
            ++i_;
            auto next = parse_concat();
            if (!next) return next;
            alt->kids.push_back(std::move(*next));
        }
        return alt;
    }

    // Leaves `|` and `)` unread for the caller to judge. With nothing to read it returns a Concat
    // without kids, which emits no instructions.
    Result<NodePtr> parse_concat() {
        auto cat = make(Node::Concat);
        while (!at_end() && peek() != '|' && peek() != ')') {
            auto atom = parse_repeat();
            if (!atom) return atom;
            cat->kids.push_back(std::move(*atom));
        }
        return cat;
    }

    Result<int> parse_int() {
        int v = 0;
        const std::size_t start = i_;
        while (!at_end() && peek() >= '0' && peek() <= '9') {
            v = v * 10 + (peek() - '0');
            // Checked after each digit, so v never passes 10009 and cannot overflow. The limit
            // also bounds the copies of a body that emit writes for one Repeat.
            if (v > 1000) return error("repetition count too large");
            ++i_;
        }
        if (i_ == start) return error("expected a number");
        return v;
    }

    // Each quantifier wraps the node built so far, so `a{2}*` becomes a Repeat around a Repeat.
    Result<NodePtr> parse_repeat() {
        auto atom = parse_atom();
        if (!atom) return atom;
        NodePtr node = std::move(*atom);
        while (!at_end()) {
            int min;
            int max;
            const char q = peek();
            if (q == '*') {
                min = 0, max = -1, ++i_;
            } else if (q == '+') {
                min = 1, max = -1, ++i_;
            } else if (q == '?') {
                min = 0, max = 1, ++i_;
            } else if (q == '{' && i_ + 1 < p_.size() && p_[i_ + 1] >= '0' && p_[i_ + 1] <= '9') {
                // A brace starts a count only when a digit follows; otherwise the loop ends and
                // the brace is read as a literal, as in `a{,3}`.
                ++i_;
                auto lo = parse_int();
                if (!lo) return fail(lo.error());
                // `{3}` gives 3 to 3, `{2,}` gives 2 to unbounded and `{2,5}` gives 2 to 5.
                min = max = *lo;
                if (!at_end() && peek() == ',') {
                    ++i_;
                    max = -1;
                    if (!at_end() && peek() != '}') {
                        auto hi = parse_int();
                        if (!hi) return fail(hi.error());
                        max = *hi;
                    }
                }
                if (at_end() || peek() != '}') return error("unterminated `{`");
                ++i_;
                if (max != -1 && max < min) return error("bad repetition range");
            } else {
                break;
            }
            auto rep = make(Node::Repeat);
            rep->min = min;
            rep->max = max;
            // A `?` right after a quantifier makes it lazy and must be consumed here, or the loop
            // would take it for another quantifier.
            if (!at_end() && peek() == '?') {
                rep->greedy = false;
                ++i_;
            } else if (!at_end() && peek() == '+') {
                return error("possessive quantifier");
            }
            rep->kids.push_back(std::move(node));
            node = std::move(rep);
        }
        return node;
    }

    // Needs input left. parse_concat also stops before `|` and `)`, so neither gets here as an
    // atom.
    Result<NodePtr> parse_atom() {
        const char ch = peek();
        if (ch == '(') {
            ++i_;
            // Concat stands for a plain group here. `(x)` and `(?:x)` both return the body itself,
            // as nothing is captured.
            Node::Kind look = Node::Concat;
            if (!at_end() && peek() == '?') {
                if (i_ + 1 >= p_.size()) return error("unterminated group");
                const char k = p_[i_ + 1];
                if (k == ':') {
                    i_ += 2;
                } else if (k == '=') {
                    look = Node::Look, i_ += 2;
                } else if (k == '!') {
                    look = Node::NegLook, i_ += 2;
                } else {
                    // Lookbehind, named groups and inline flags end here, since only `:`, `=` and
                    // `!` are accepted after `(?`.
                    return error("group kind `(?" + std::string(1, k) + "`");
                }
            }
            auto body = parse_alt();
            if (!body) return body;
            if (at_end() || peek() != ')') return error("unterminated group");
            ++i_;
            if (look == Node::Concat) return body;
            auto n = make(look);
            n->kids.push_back(std::move(*body));
            return n;
        }
        if (ch == '[') return parse_class();
        if (ch == '.') {
            ++i_;
            return make(Node::Any);
        }
        if (ch == '^') {
            ++i_;
            return make(Node::Bol);
        }
        if (ch == '$') {
            ++i_;
            return make(Node::Eol);
        }
        if (ch == '*' || ch == '+' || ch == '?') return error("quantifier without a target");
        if (ch == '\\') {
            SimpleRegex::CharClass cls;
            auto c = parse_escape(cls);
            if (!c) return fail(c.error());
            // The marker lies above 0x10FFFF, the limit parse_hex enforces, so it cannot be
            // confused with an escaped code point.
            if (*c == 0xFFFFFFFF) return class_node(std::move(cls));
            auto n = make(Node::Char);
            n->c = *c;
            return n;
        }
        auto n = make(Node::Char);
        n->c = take_char();
        return n;
    }

    NodePtr class_node(SimpleRegex::CharClass cls) {
        auto n = make(Node::Class);
        // The node keeps an index, which stays valid while classes_ grows. The three instructions
        // emitted for `\d{3}` share one class through it.
        n->cls = static_cast<std::uint32_t>(re_.classes_.size());
        re_.classes_.push_back(std::move(cls));
        return n;
    }

    // Reads 1 to max_digits digits; the unbraced forms accept fewer than the maximum. Eight digits
    // fill exactly 32 bits, so v cannot overflow before the range check, and a ninth fails the
    // test for the closing brace.
    Result<char32_t> parse_hex(std::size_t max_digits, bool braced) {
        char32_t v = 0;
        std::size_t n = 0;
        while (!at_end() && n < max_digits && std::isxdigit(static_cast<unsigned char>(peek()))) {
            const char h = peek();
            // Setting bit 0x20 folds upper case to lower case. For `4A`, v is 4 and then 4 * 16 +
            // 10 = 74.
            v = v * 16 + static_cast<char32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
            ++i_, ++n;
        }
        if (n == 0) return error("bad hexadecimal escape");
        if (braced) {
            if (at_end() || peek() != '}') return error("unterminated `\\x{`");
            ++i_;
        }
        if (v > 0x10FFFF) return error("code point out of range");
        return v;
    }

    // Returns the escaped character, or 0xFFFFFFFF after adding a class item to `cls`.
    Result<char32_t> parse_escape(SimpleRegex::CharClass& cls) {
        ++i_;  // backslash
        if (at_end()) return error("trailing backslash");
        const char e = peek();
        ++i_;
        auto add = [&](std::int16_t sel) -> Result<char32_t> {
            // The range fields are unused when a category is set, hence the zeros.
            cls.items.push_back({0, 0, sel});
            return 0xFFFFFFFF;
        };
        switch (e) {
            case 'd': return add(SEL_DIGIT);
            case 'D': return add(SEL_DIGIT + SEL_NOT);
            case 'w': return add(SEL_WORD);
            case 'W': return add(SEL_WORD + SEL_NOT);
            case 's': return add(SEL_SPACE);
            case 'S': return add(SEL_SPACE + SEL_NOT);
            case 'h': return add(SEL_HSPACE);
            case 'H': return add(SEL_HSPACE + SEL_NOT);
            case 'p':
            case 'P': {
                bool neg = e == 'P';
                if (at_end() || peek() != '{') return error("expected `{` after \\p");
                ++i_;
                // A caret flips the sense again, so `\P{^L}` means the same as `\p{L}`.
                if (!at_end() && peek() == '^') neg = !neg, ++i_;
                const std::size_t close = p_.find('}', i_);
                if (close == std::string_view::npos) return error("unterminated \\p{");
                const auto name = p_.substr(i_, close - i_);
                const auto sel = category_by_name(name);
                if (sel < 0) return error(fmt::format("property `{}`", name));
                i_ = close + 1;
                return add(static_cast<std::int16_t>(neg ? sel + SEL_NOT : sel));
            }
            case 't': return U'\t';
            case 'n': return U'\n';
            case 'r': return U'\r';
            case 'f': return U'\f';
            case 'v': return U'\v';
            case 'a': return U'\a';
            case 'e': return U'\x1B';
            case 'x':
                if (!at_end() && peek() == '{') {
                    ++i_;
                    return parse_hex(8, true);
                }
                return parse_hex(2, false);
            case 'u': return parse_hex(4, false);
            default: break;
        }
        // Remaining letters and digits are refused instead of being taken literally, so `\b` or a
        // back reference such as `\1` fails at compile time.
        if ((e >= '0' && e <= '9') || (e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z'))
            return error(fmt::format("escape `\\{}`", e));
        // e holds a single byte, so step back and decode the whole code point, which may take
        // several.
        --i_;
        return take_char();  // escaped punctuation or any non-ASCII character stands for itself
    }

    Result<NodePtr> parse_class() {
        ++i_;  // [
        SimpleRegex::CharClass cls;
        if (!at_end() && peek() == '^') cls.negated = true, ++i_;
        // A `]` in first place is a literal, also after `^`: `[]a]` holds `]` and `a`.
        bool first = true;
        for (;;) {
            if (at_end()) return error("unterminated character class");
            if (peek() == ']' && !first) {
                ++i_;
                break;
            }
            first = false;
            // A literal `[` inside a class must be escaped. This also refuses POSIX names such as
            // `[[:alpha:]]`.
            if (peek() == '[') return error("nested character class");
            if (p_.substr(i_, 2) == "&&") return error("class intersection");
            char32_t lo;
            if (peek() == '\\') {
                auto c = parse_escape(cls);
                if (!c) return fail(c.error());
                // parse_escape has already added the item. It cannot begin a range, so the dash in
                // `[\w-z]` is read next as a plain character.
                if (*c == 0xFFFFFFFF) continue;
                lo = *c;
            } else {
                lo = take_char();
            }
            char32_t hi = lo;
            // A dash just before `]` is a literal, as in `[a-]`. The length test also makes the
            // peek after the dash valid.
            if (i_ + 1 < p_.size() && peek() == '-' && p_[i_ + 1] != ']') {
                ++i_;
                if (peek() == '\\') {
                    // Takes the item of a class escape such as the `\d` in `[a-\d]`, which is then
                    // refused, so cls gets no stray entry.
                    SimpleRegex::CharClass dummy;
                    auto c = parse_escape(dummy);
                    if (!c) return fail(c.error());
                    if (*c == 0xFFFFFFFF) return error("class escape as a range end");
                    hi = *c;
                } else {
                    hi = take_char();
                }
                if (hi < lo) return error("reversed range in class");
            }
            // A single character is stored as a range with equal ends; -1 marks the item as a
            // range and not a category.
            cls.items.push_back({lo, hi, -1});
        }
        return class_node(std::move(cls));
    }

    using Op = SimpleRegex::Op;
    // Index of the next instruction to be written, used as the target when jumps are patched.
    std::uint32_t pc() const { return static_cast<std::uint32_t>(re_.prog_.size()); }
    // Returns an index and not a reference, because later pushes may reallocate prog_.
    std::uint32_t push(Op op) {
        re_.prog_.push_back({op});
        return pc() - 1;
    }

    Status emit(const Node& n) {
        // Tested at each node, since nested counts multiply: `(a{1000}){1000}` would otherwise
        // expand to a million instructions.
        if (re_.prog_.size() > 20000) return error("pattern too large");
        switch (n.kind) {
            case Node::Char: re_.prog_.push_back({Op::Char, n.c}); return {};
            case Node::Any: push(Op::Any); return {};
            case Node::Class: {
                const auto k = push(Op::Class);
                re_.prog_[k].x = n.cls;
                return {};
            }
            case Node::Bol: push(Op::Bol); return {};
            case Node::Eol: push(Op::Eol); return {};
            case Node::Concat:
                for (const auto& k : n.kids)
                    if (auto s = emit(*k); !s) return s;
                return {};
            case Node::Alt: {
                // `a|b` becomes 0 Split(1, 3), 1 Char a, 2 Jmp 4, 3 Char b. Split tries x first,
                // so the leftmost branch has priority. The last branch needs no Split and no Jmp,
                // as it falls through to the end.
                std::vector<std::uint32_t> jumps;
                for (std::size_t k = 0; k < n.kids.size(); ++k) {
                    if (k + 1 < n.kids.size()) {
                        const auto split = push(Op::Split);
                        re_.prog_[split].x = pc();
                        if (auto s = emit(*n.kids[k]); !s) return s;
                        jumps.push_back(push(Op::Jmp));
                        re_.prog_[split].y = pc();
                    } else if (auto s = emit(*n.kids[k]); !s) {
                        return s;
                    }
                }
                // The end is known only after the last branch, so the jumps are patched here.
                for (auto j : jumps) re_.prog_[j].x = pc();
                return {};
            }
            case Node::Look:
            case Node::NegLook: {
                const auto look = push(n.kind == Node::Look ? Op::LookAhead : Op::NegLookAhead);
                // x is the start of the body and y the instruction after it. The body ends in its
                // own Match, which lets run treat it as a separate program.
                re_.prog_[look].x = pc();
                if (auto s = emit(*n.kids[0]); !s) return s;
                push(Op::Match);
                re_.prog_[look].y = pc();
                return {};
            }
            case Node::Repeat: {
                // The required copies are written out in full. `a+` becomes 0 Char a, 1 Split(2,
                // 4), 2 Char a, 3 Jmp 1.
                for (int k = 0; k < n.min; ++k)
                    if (auto s = emit(*n.kids[0]); !s) return s;
                if (n.max == -1) {
                    const auto split = push(Op::Split);
                    const auto body = pc();
                    if (auto s = emit(*n.kids[0]); !s) return s;
                    const auto jmp = push(Op::Jmp);
                    re_.prog_[jmp].x = split;
                    set_split(split, body, pc(), n.greedy);
                    return {};
                }
                // Each optional copy gets a Split that leaves for the common end. `a{2,4}` is a,
                // a, Split(3, 6), a, Split(5, 6), a, at instructions 0 to 5.
                std::vector<std::uint32_t> splits;
                for (int k = n.min; k < n.max; ++k) {
                    splits.push_back(push(Op::Split));
                    // x holds the body address for now; set_split reads it back once the end is
                    // known and may then swap the two targets.
                    re_.prog_[splits.back()].x = pc();
                    if (auto s = emit(*n.kids[0]); !s) return s;
                }
                for (auto s : splits) set_split(s, re_.prog_[s].x, pc(), n.greedy);
                return {};
            }
        }
        return {};
    }

    // run follows x first and keeps y for backtracking, so a greedy loop puts the body in x and a
    // lazy one puts the exit there.
    void set_split(std::uint32_t at, std::uint32_t body, std::uint32_t out, bool greedy) {
        re_.prog_[at].x = greedy ? body : out;
        re_.prog_[at].y = greedy ? out : body;
    }

    std::string_view p_;
    // Byte offset of the next unread character in p_.
    std::size_t i_ = 0;
    SimpleRegex& re_;
};

Result<SimpleRegex> SimpleRegex::compile(std::string_view pattern) {
    SimpleRegex re;
    RegexCompiler c(pattern, re);
    // On failure the partly filled regex is dropped and only the error is returned.
    if (auto s = c.compile(); !s) return fail(s.error());
    return re;
}

namespace {

// Failed (instruction, position) states of one search. Only the words that were set are cleared
// afterwards, so a search costs what it visits, not the length of the text.
struct Memo {
    std::vector<std::uint64_t> bits;
    // Indices of the words in bits that are not zero.
    std::vector<std::size_t> dirty;
    // Alternatives still to try, as (instruction, position) pairs; the newest is taken first.
    std::vector<std::pair<std::uint32_t, std::size_t>> stack;

    // Grows only. New words are zero and existing bits stay, which the later starts of the same
    // search depend on.
    void ensure(std::size_t nbits) {
        if (bits.size() * 64 < nbits) bits.resize((nbits + 63) / 64, 0);
    }
    // Returns whether the state was seen before. Key 130 is bit 2 of word 2. The word is listed as
    // dirty only when its first bit is set, so dirty has no duplicates.
    bool test_and_set(std::size_t key) {
        std::uint64_t& word = bits[key >> 6];
        const std::uint64_t bit = 1ull << (key & 63);
        if (word & bit) return true;
        if (word == 0) dirty.push_back(key >> 6);
        word |= bit;
        return false;
    }
    void reset() {
        for (auto w : dirty) bits[w] = 0;
        dirty.clear();
        stack.clear();
    }
};

// One memo per lookahead nesting depth, per thread.
Memo& memo_at(std::size_t depth) {
    // Holding pointers keeps each Memo at a fixed address: run keeps a reference to its own while
    // a nested run may grow this vector.
    thread_local std::vector<std::unique_ptr<Memo>> memos;
    while (memos.size() <= depth) memos.push_back(std::make_unique<Memo>());
    return *memos[depth];
}

}  // namespace

// Runs the program from start_pc at one position, with no scanning. On success, end is the end of
// the first match by priority, which need not be the longest; on failure end is left untouched.
// The memo at this depth must hold no states from another text or program start.
bool SimpleRegex::run(std::uint32_t start_pc, std::string_view text, std::size_t start, std::size_t& end,
                      std::size_t depth) const {
    Memo& memo = memo_at(depth);
    auto& stack = memo.stack;
    const std::size_t n = text.size();
    const std::size_t width = n + 1;
    // Positions go from 0 to n inclusive, so each instruction has n + 1 keys. With n = 4,
    // instruction 2 at position 3 has key 2 * 5 + 3 = 13.
    memo.ensure(prog_.size() * width);
    stack.clear();
    stack.emplace_back(start_pc, start);
    while (!stack.empty()) {
        auto [pc, pos] = stack.back();
        stack.pop_back();
        for (;;) {
            // Whether a state leads to a match depends on pc and pos alone, so a second visit adds
            // nothing. This also ends loops whose body matches the empty string, as in `(a*)*`.
            if (memo.test_and_set(static_cast<std::size_t>(pc) * width + pos)) break;
            const Inst& in = prog_[pc];
            bool ok = true;
            switch (in.op) {
                case Op::Char: {
                    if (pos >= n) {
                        ok = false;
                        break;
                    }
                    std::size_t p = pos;
                    if (utf8::decode(text, p) != in.c) {
                        ok = false;
                        break;
                    }
                    pos = p, ++pc;
                    break;
                }
                case Op::Any:
                case Op::Class: {
                    if (pos >= n) {
                        ok = false;
                        break;
                    }
                    std::size_t p = pos;
                    const char32_t c = utf8::decode(text, p);
                    // `.` matches any character except a newline, while a negated class can match
                    // one.
                    if (in.op == Op::Any ? c == '\n' : !classes_[in.x].matches(c)) {
                        ok = false;
                        break;
                    }
                    pos = p, ++pc;
                    break;
                }
                case Op::Split:
                    // The alternative is saved with the current position, so backtracking restores
                    // both.
                    stack.emplace_back(in.y, pos);
                    pc = in.x;
                    break;
                case Op::Jmp: pc = in.x; break;
                case Op::Bol:
                    // Both anchors work per line: in "a\nb", `^` holds at 0 and 2, and `$` holds
                    // at 1 and 3.
                    ok = pos == 0 || text[pos - 1] == '\n';
                    ++pc;
                    break;
                case Op::Eol:
                    ok = pos == n || text[pos] == '\n';
                    ++pc;
                    break;
                case Op::LookAhead:
                case Op::NegLookAhead: {
                    // A lookahead consumes nothing, so its end is discarded and pos stays as it
                    // was.
                    std::size_t ignored;
                    const bool hit = run(in.x, text, pos, ignored, depth + 1);
                    // After a hit, the bits include states that lead to a match. Left in place,
                    // they would make a later lookahead over the same states fail.
                    memo_at(depth + 1).reset();
                    ok = hit == (in.op == Op::LookAhead);
                    pc = in.y;
                    break;
                }
                case Op::Match:
                    // Further alternatives have lower priority, so they are dropped.
                    end = pos;
                    stack.clear();
                    return true;
            }
            // This path failed; the outer loop resumes with the most recent alternative.
            if (!ok) break;
        }
    }
    return false;
}

// Returns the byte range [begin, end) of the leftmost match at or after from. The whole text is
// passed on to run, so `^` can see the character before from.
std::optional<std::pair<std::size_t, std::size_t>> SimpleRegex::find(std::string_view text, std::size_t from) const {
    if (from > text.size()) return std::nullopt;
    Memo& memo = memo_at(0);
    // The memo is shared by all regexes on this thread, and its keys depend on program and text,
    // so it must start out clear.
    memo.reset();
    // prog_[0] exists because compile ends every program with Match. A leading Char means that
    // each match begins with that character, so a byte search can skip other starts.
    const bool literal_start = prog_[0].op == Op::Char;
    // Four bytes are enough for one UTF-8 encoded code point.
    char lead[4];
    std::size_t lead_len = 0;
    if (literal_start) {
        std::string buf;
        utf8::append(buf, prog_[0].c);
        lead_len = buf.size();
        std::memcpy(lead, buf.data(), lead_len);
    }
    std::optional<std::pair<std::size_t, std::size_t>> found;
    for (std::size_t start = from;;) {
        if (literal_start) {
            const auto at = text.find(std::string_view(lead, lead_len), start);
            if (at == std::string_view::npos) break;
            start = at;
        }
        std::size_t end = 0;
        // The memo is kept between starts: a state that failed for one start fails for the later
        // ones too, so the work is not repeated.
        if (run(0, text, start, end, 0)) {
            found = std::make_pair(start, end);
            break;
        }
        // Tested after the attempt, so an empty match at the very end of the text is still found.
        if (start >= text.size()) break;
        // Moves by a whole character, so the next attempt does not begin inside a multi-byte
        // sequence.
        start += utf8::lead_length(static_cast<unsigned char>(text[start]));
    }
    memo.reset();
    return found;
}

}  // namespace kavo::tokenizers
