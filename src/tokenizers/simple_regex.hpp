#pragma once
// A small backtracking regular-expression engine over UTF-8 text, for the patterns tokenizer files
// use in Replace normalizers and Split pre-tokenizers (Oniguruma syntax subset): literals and escapes,
// `.`, classes with ranges and negation, \s \S \d \D \w \W \h, \p{..}/\P{..} general categories,
// groups, alternation, greedy and lazy quantifiers, ^ $, lookahead (?= ) (?! ).
// Anything else fails to compile with a message naming the construct.
// Matching memoises failed (instruction, position) states, so a search is linear in text length
// times pattern size: no pattern can make it run away.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace kavo::tokenizers {

class SimpleRegex {
public:
    static Result<SimpleRegex> compile(std::string_view pattern);

    // Leftmost match at or after byte `from`: [begin, end) in bytes.
    std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text, std::size_t from) const;

    struct ClassItem {
        char32_t lo;
        char32_t hi;
        std::int16_t category;  // -1: code point range; else a category selector
    };
    struct CharClass {
        std::vector<ClassItem> items;
        bool negated = false;
        bool matches(char32_t c) const;
    };
    enum class Op : std::uint8_t { Char, Any, Class, Split, Jmp, Bol, Eol, LookAhead, NegLookAhead, Match };
    struct Inst {
        Op op;
        char32_t c = 0;       // Char
        std::uint32_t x = 0;  // Class index, jump target, first branch, lookahead body start
        std::uint32_t y = 0;  // second branch, lookahead continuation
    };

private:
    bool run(std::uint32_t pc, std::string_view text, std::size_t pos, std::size_t& end, std::size_t depth) const;

    std::vector<Inst> prog_;
    std::vector<CharClass> classes_;
    friend class RegexCompiler;
};

}  // namespace kavo::tokenizers
