#pragma once
// Post-processors add the special tokens around one sequence or a pair and set the type ids.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "tokenizers/encoding.hpp"
#include "tokenizers/json_fields.hpp"

namespace kavo::tokenizers {

class PostProcessor {
public:
    virtual ~PostProcessor() = default;
    // Number of tokens `process` adds with special tokens on.
    virtual std::size_t added_tokens(bool is_pair) const = 0;
    // Joins a (and b, when given) into `out`.
    virtual void process(const Encoding& a, const Encoding* b, bool add_special_tokens, Encoding& out) const = 0;
    // Step of a processor sequence: rewrites the list of encodings (one or two) in place. Most
    // processors join the list into one; offset-only processors leave it as it is.
    virtual void process_list(std::vector<Encoding>& encodings, bool add_special_tokens) const;
};

using PostProcessorPtr = std::unique_ptr<const PostProcessor>;

Result<PostProcessorPtr> parse_post_processor(const Json& j, std::string_view where);

// Plain concatenation used when a file has no post-processor: type ids stay as encoded.
void concatenate(const Encoding& a, const Encoding* b, Encoding& out);

}  // namespace kavo::tokenizers
