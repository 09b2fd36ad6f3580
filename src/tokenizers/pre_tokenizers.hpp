#pragma once
// The pre-tokenizer variants.
#include <functional>

#include "tokenizers/pattern.hpp"
#include "tokenizers/pre_tokenizer.hpp"

namespace kavo::tokenizers {

// Split on white space (removed), then isolate every punctuation character.
class BertPreTokenizer final : public PreTokenizer {
public:
    void split(std::string& arena, const std::vector<PieceRef>& in, std::vector<PieceRef>& out) const override;
};

// Keeps runs of word characters and runs of other non-space characters: \w+|[^\w\s]+
class WhitespacePreTokenizer final : public PreTokenizer {
public:
    void split(std::string& arena, const std::vector<PieceRef>& in, std::vector<PieceRef>& out) const override;
};

// Splits on white space and drops it; also CharDelimiterSplit with a fixed delimiter.
class CharSplitPreTokenizer final : public PreTokenizer {
public:
    explicit CharSplitPreTokenizer(char32_t delimiter) : delimiter_(delimiter) {}  // 0: any white space
    void split(std::string& arena, const std::vector<PieceRef>& in, std::vector<PieceRef>& out) const override;

private:
    char32_t delimiter_;
};

enum class PrependScheme { Always, First, Never };

// Spaces become the replacement character, which is prepended and starts each new piece.
class MetaspacePreTokenizer final : public PreTokenizer {
public:
    MetaspacePreTokenizer(char32_t replacement, PrependScheme scheme, bool split);
    void split(std::string& arena, const std::vector<PieceRef>& in, std::vector<PieceRef>& out) const override;

private:
    std::string replacement_;
    PrependScheme scheme_;
    bool split_;
};

// Each punctuation character is a match, combined per the behaviour.
class PunctuationPreTokenizer final : public PreTokenizer {
public:
    explicit PunctuationPreTokenizer(SplitBehavior behavior) : behavior_(behavior) {}
    void split(std::string& arena, const std::vector<PieceRef>& in, std::vector<PieceRef>& out) const override;

private:
    SplitBehavior behavior_;
};

// Numeric characters: each isolated, or runs kept together.
class DigitsPreTokenizer final : public PreTokenizer {
public:
    explicit DigitsPreTokenizer(bool individual) : individual_(individual) {}
    void split(std::string& arena, const std::vector<PieceRef>& in, std::vector<PieceRef>& out) const override;

private:
    bool individual_;
};

class SplitPreTokenizer final : public PreTokenizer {
public:
    SplitPreTokenizer(Pattern pattern, SplitBehavior behavior, bool invert)
        : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
    void split(std::string& arena, const std::vector<PieceRef>& in, std::vector<PieceRef>& out) const override;

private:
    Pattern pattern_;
    SplitBehavior behavior_;
    bool invert_;
};

class SequencePreTokenizer final : public PreTokenizer {
public:
    explicit SequencePreTokenizer(std::vector<PreTokenizerPtr> steps) : steps_(std::move(steps)) {}
    void split(std::string& arena, const std::vector<PieceRef>& in, std::vector<PieceRef>& out) const override;

private:
    std::vector<PreTokenizerPtr> steps_;
};

}  // namespace kavo::tokenizers
