#pragma once
// Normalizers: string-to-string rewrites applied to each piece of text between added tokens.
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "tokenizers/json_fields.hpp"

namespace kavo::tokenizers {

class Normalizer {
public:
    virtual ~Normalizer() = default;
    // Writes the normal form of `in` (valid UTF-8) to `out`, replacing its content; they never alias.
    virtual void normalize(std::string_view in, std::string& out) const = 0;
};

using NormalizerPtr = std::unique_ptr<const Normalizer>;

// Parses one normalizer object; `where` names it in errors.
Result<NormalizerPtr> parse_normalizer(const Json& j, std::string_view where);

}  // namespace kavo::tokenizers
