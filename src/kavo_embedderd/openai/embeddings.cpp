/*
 * Reads an embeddings request out of parsed JSON and writes its answer. read_embeddings_request
 * checks the members one after another and stops at the first fault, returning an ApiError that
 * names the member. embeddings_json writes the answer directly into a string, with each vector as
 * a JSON array or, through append_base64_f32, as a base64 string. normalise and input_words stand
 * apart: one scales a vector in place, the other counts words in a body that need not have passed
 * the checks.
 */
#include "kavo_embedderd/openai/embeddings.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "common/json_errors.hpp"
#include "common/json_write.hpp"
#include "kavo_embedderd/methods/params.hpp"
#include "kavo_embedderd/openai/model_ids.hpp"
#include "kavo_embedderd/openai/request_body.hpp"
#include "kavo_embedderd/usage_log/usage_log.hpp"

namespace kavo::embedderd::openai {

namespace catalogue = kavo::catalogue;

namespace {

constexpr std::string_view TOKEN_IDS_REFUSED =
    "input given as token ids is not supported: send the text itself (a string or an array of strings)";

// True for a single integer or a non-empty array made only of integers. Since read_input asks
// about each element, both [1, 2] and [[1, 2], [3]] are recognised at their first element. An
// empty inner array is not, and gets the general message.
bool is_token_ids(const nlohmann::json& v) {
    if (v.is_number_integer()) return true;
    if (!v.is_array() || v.empty()) return false;
    for (const auto& e : v) {
        if (!e.is_number_integer()) return false;
    }
    return true;
}

ApiResult<std::vector<std::string>> read_input(const nlohmann::json& input) {
    // A lone string becomes a list of one, so the code after this handles only lists.
    if (input.is_string()) return std::vector<std::string>{input.get<std::string>()};
    if (input.is_null())
        return std::unexpected(invalid_request("input is required: a string or an array of strings", "input"));
    if (!input.is_array())
        return std::unexpected(invalid_request(
            "input must be a string or an array of strings, got " + kavo::json::unexpected(input), "input"));
    if (input.empty()) return std::unexpected(invalid_request("input must not be an empty array", "input"));
    std::vector<std::string> texts;
    texts.reserve(input.size());
    // Stops at the first element that is not a string; the index in the message counts from 0.
    for (std::size_t i = 0; i < input.size(); ++i) {
        const auto& e = input[i];
        if (e.is_string()) {
            texts.push_back(e.get<std::string>());
            continue;
        }
        if (is_token_ids(e)) return std::unexpected(invalid_request(std::string(TOKEN_IDS_REFUSED), "input"));
        return std::unexpected(
            invalid_request(fmt::format("input must be a string or an array of strings; element {} is {}", i,
                                        kavo::json::unexpected(e)),
                            "input"));
    }
    return texts;
}

ApiResult<bool> read_base64(const nlohmann::json& format) {
    // Null selects the default, float, so naming a format is optional.
    if (format.is_null() || format == "float") return false;
    if (format == "base64") return true;
    return std::unexpected(invalid_request(
        "encoding_format must be \"float\" or \"base64\", got " + kavo::json::unexpected(format), "encoding_format"));
}

// Vectors are never shortened, so the only number accepted is the model's own width. Asking for it
// explicitly passes, which lets clients that always send the member work.
ApiResult<> check_dimensions(const nlohmann::json& dimensions, EmbedderModel model) {
    const std::uint32_t width = catalogue::dimensions(model);
    if (dimensions.is_null()) return {};
    // Yields nothing for a value that is not a non-negative integer, and such a value falls
    // through to the same error as a wrong width.
    const auto asked = methods::non_negative_integer(dimensions);
    if (asked && *asked == width) return {};
    return std::unexpected(invalid_request(
        fmt::format("{} has {} dimensions and cannot shorten its vectors: dimensions must be {} or absent, got {}",
                    model_id(model), width, width, kavo::json::unexpected(dimensions)),
        "dimensions"));
}

constexpr char BASE64_DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// The model is settled first because the dimensions check needs its width. The texts are moved
// into the request, so the result doesn't depend on the body staying alive.
ApiResult<EmbeddingsRequest> read_embeddings_request(const nlohmann::json& body, const EmbedderdState& state,
                                                     std::size_t max_inputs) {
    const auto& model = member(body, "model");
    if (model.is_null()) return std::unexpected(invalid_request("model is required", "model"));
    if (!model.is_string())
        return std::unexpected(
            invalid_request("model must be a string, got " + kavo::json::unexpected(model), "model"));
    // A reference into the body, not a copy; it is used only while the body is at hand.
    const auto& id = model.get_ref<const std::string&>();
    const auto variant = embedder_for_id(id);
    // An unknown id is mapped to end(), so it shares one test and one 404 with a model that has no
    // entry or a null one.
    const auto loaded = variant ? state.embedders.find(*variant) : state.embedders.end();
    if (loaded == state.embedders.end() || !loaded->second) return std::unexpected(model_not_found(id));

    EmbeddingsRequest request;
    request.model = *variant;
    auto texts = read_input(member(body, "input"));
    if (!texts) return std::unexpected(std::move(texts.error()));
    request.texts = std::move(*texts);
    auto base64 = read_base64(member(body, "encoding_format"));
    if (!base64) return std::unexpected(std::move(base64.error()));
    request.base64 = *base64;
    if (auto dims = check_dimensions(member(body, "dimensions"), request.model); !dims)
        return std::unexpected(std::move(dims.error()));
    // The shared check reports its own error type, so its message is rewrapped here as a 400 that
    // names input.
    if (auto count = methods::check_input_count("input", request.texts.size(), max_inputs); !count)
        return std::unexpected(invalid_request(std::move(count.error().message), "input"));
    return request;
}

// Elements are counted one by one and summed; anything but an array is handed to ws_count as it
// is.
std::uint64_t input_words(const nlohmann::json& body) {
    const auto& input = member(body, "input");
    if (!input.is_array()) return usage_log::ws_count(input);
    std::uint64_t words = 0;
    for (const auto& e : input) words += usage_log::ws_count(e);
    return words;
}

// Scales to length 1: {3, 4} has a sum of squares of 25 and a norm of 5, and becomes {0.6, 0.8}.
// The sum is kept in double, where the square of even the largest float stays finite.
void normalise(std::span<float> v) {
    double sum = 0.0;
    for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
    // Written as a negated comparison so that a NaN sum is caught too. A zero vector, or one
    // holding NaN or infinity, is left unchanged, because dividing would only spread NaN or zeros
    // through it.
    if (!(sum > 0.0) || !std::isfinite(sum)) return;
    const double norm = std::sqrt(sum);
    for (float& x : v) x = static_cast<float>(static_cast<double>(x) / norm);
}

void append_base64_f32(std::string& out, std::span<const float> v) {
    std::string bytes(v.size() * sizeof(float), '\0');
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::uint32_t bits = std::bit_cast<std::uint32_t>(v[i]);
        // Shifting out the low byte first gives little-endian order on any host. For 1.0f, bits
        // 0x3F800000, the bytes are 00 00 80 3F and the output is "AACAPw==".
        for (std::size_t b = 0; b < 4; ++b, bits >>= 8) bytes[i * 4 + b] = static_cast<char>(bits & 0xFFu);
    }
    // Four characters for every three bytes, rounded up: 4 bytes need 8 characters and 8 bytes
    // need 12.
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to std::uint8_t matter where char is signed: a byte such as 0x80 would
        // otherwise be sign-extended and set the bits of its neighbours.
        const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        // Takes the 24 bits six at a time, from the top down.
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(BASE64_DIGITS[(n >> shift) & 0x3Fu]);
    }
    // One float leaves 1 byte over, two leave 2 and three leave none. A single byte gives two
    // digits and "==", two bytes give three digits and "=".
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return;
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out.push_back(BASE64_DIGITS[(n >> 18) & 0x3Fu]);
    out.push_back(BASE64_DIGITS[(n >> 12) & 0x3Fu]);
    out.push_back(rest == 2 ? BASE64_DIGITS[(n >> 6) & 0x3Fu] : '=');
    out.push_back('=');
}

std::string embeddings_json(std::string_view model, std::span<const std::vector<float>> vectors, bool base64,
                            std::uint64_t prompt_tokens) {
    std::size_t floats = 0;
    for (const auto& v : vectors) floats += v.size();
    std::string out;
    // An estimate to avoid repeated growth, not a limit. A float is 4 bytes, or about 5.3 base64
    // characters, hence 6; as decimal text it is given 24.
    out.reserve(160 + vectors.size() * 48 + floats * (base64 ? 6 : 24));
    out += R"({"object":"list","data":[)";
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        if (i) out.push_back(',');
        out += R"({"object":"embedding","index":)";
        // The index is the vector's position in the span, so vectors must arrive in the order of
        // the input texts for clients to match them up.
        out += std::to_string(i);
        out += R"(,"embedding":)";
        if (base64) {
            out.push_back('"');
            // Needs no JSON escaping, since none of the base64 characters is special inside a
            // string.
            append_base64_f32(out, vectors[i]);
            out.push_back('"');
        } else {
            out.push_back('[');
            for (std::size_t j = 0; j < vectors[i].size(); ++j) {
                if (j) out.push_back(',');
                kavo::json::append_f32(out, vectors[i][j]);
            }
            out.push_back(']');
        }
        out.push_back('}');
    }
    out += R"(],"model":)";
    kavo::json::append_string(out, model);
    // Both usage members carry the same number, as an embedding call generates no tokens of its
    // own.
    const std::string tokens = std::to_string(prompt_tokens);
    out += R"(,"usage":{"prompt_tokens":)" + tokens + R"(,"total_tokens":)" + tokens + "}}";
    return out;
}

}  // namespace kavo::embedderd::openai
