#pragma once
// POST /v1/embeddings: the request as the OpenAI embeddings API writes it, and
// the answer in its shape, with L2-normalised vectors.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavo_embedderd/openai/api_error.hpp"
#include "kavo_embedderd/state/state.hpp"

namespace kavo::embedderd::openai {

struct EmbeddingsRequest {
    EmbedderModel model = EmbedderModel::SmallFp32;
    std::vector<std::string> texts;
    bool base64 = false;  // encoding_format "base64": little-endian float32 bytes
};

// Checks in this order, the first failure deciding: `model` (a string naming a
// loaded model, else 404), `input` (a string or a non-empty array of strings;
// token ids are refused), `encoding_format` ("float", the default, or
// "base64"), `dimensions` (only the model's own width), the number of inputs
// (at most max_inputs). `user` and unknown members are ignored.
ApiResult<EmbeddingsRequest> read_embeddings_request(const nlohmann::json& body, const EmbedderdState& state,
                                                     std::size_t max_inputs);

// Words of the texts in `input`, for the usage record; 0 when it holds none.
std::uint64_t input_words(const nlohmann::json& body);

// Scales v to unit length, so that a dot product is the cosine. A vector of
// zeros, or one with a non-finite element, is left as it is.
void normalise(std::span<float> v);

// The standard base64 text (with padding) of the vector's float32 values in
// little-endian byte order.
void append_base64_f32(std::string& out, std::span<const float> v);

// {"object":"list","data":[{"object":"embedding","index":i,"embedding":...}],
//  "model":id,"usage":{"prompt_tokens":n,"total_tokens":n}}; an embedding is an
// array of numbers (each float32 widened exactly to 64 bits, shortest form,
// non-finite as null) or a base64 string.
std::string embeddings_json(std::string_view model, std::span<const std::vector<float>> vectors, bool base64,
                            std::uint64_t prompt_tokens);

}  // namespace kavo::embedderd::openai
