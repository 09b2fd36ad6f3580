#pragma once
// The small normalizers: Unicode forms, Lowercase, Strip, StripAccents, Prepend, Nmt and Sequence.
#include <vector>

#include "tokenizers/normalizer.hpp"
#include "tokenizers/unicode_forms.hpp"

namespace kavo::tokenizers {

class UnicodeFormNormalizer final : public Normalizer {
public:
    explicit UnicodeFormNormalizer(NormalForm form) : form_(form) {}
    void normalize(std::string_view in, std::string& out) const override;

private:
    NormalForm form_;
};

class LowercaseNormalizer final : public Normalizer {
public:
    void normalize(std::string_view in, std::string& out) const override;
};

class StripNormalizer final : public Normalizer {
public:
    StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
    void normalize(std::string_view in, std::string& out) const override;

private:
    bool left_;
    bool right_;
};

// Drops every combining mark (Mn, Mc, Me); decomposition is left to a preceding NFD/NFKD.
class StripAccentsNormalizer final : public Normalizer {
public:
    void normalize(std::string_view in, std::string& out) const override;
};

class PrependNormalizer final : public Normalizer {
public:
    explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
    void normalize(std::string_view in, std::string& out) const override;

private:
    std::string prefix_;
};

// SentencePiece's "nmt" cleanup: drop some controls, map others and odd spaces to a space.
class NmtNormalizer final : public Normalizer {
public:
    void normalize(std::string_view in, std::string& out) const override;
};

class SequenceNormalizer final : public Normalizer {
public:
    explicit SequenceNormalizer(std::vector<NormalizerPtr> steps) : steps_(std::move(steps)) {}
    void normalize(std::string_view in, std::string& out) const override;

private:
    std::vector<NormalizerPtr> steps_;
};

}  // namespace kavo::tokenizers
