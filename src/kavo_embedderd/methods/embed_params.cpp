/*
 * Turns the JSON params of an embed call into EmbedParams. A wrong params kind or bad texts fail
 * the call, whereas an unusable quality falls back to the default; the model then follows from the
 * resulting quality.
 */
#include "kavo_embedderd/methods/embed_params.hpp"

#include "common/json_errors.hpp"
#include "common/result.hpp"
#include "kavo_embedderd/methods/params.hpp"

namespace kavo::embedderd::methods {

namespace {

kavo::Result<std::vector<std::string>> read_texts(const nlohmann::json& v) {
    if (!v.is_array()) return kavo::fail(kavo::json::invalid_type(v, "a sequence"));
    std::vector<std::string> texts;
    texts.reserve(v.size());
    for (const auto& e : v) {
        if (!e.is_string()) return kavo::fail(kavo::json::invalid_type(e, "a string"));
        texts.push_back(e.get<std::string>());
    }
    return texts;
}

}  // namespace

kavo::Result<EmbedParams, kavo::jsonrpc_wire::RpcError> read_embed_params(const nlohmann::json& params) {
    if (auto kind = check_params_kind("embed", params); !kind) return std::unexpected(std::move(kind.error()));
    auto texts = read_texts(param(params, 0, "texts"));
    if (!texts) return std::unexpected(invalid_params("Invalid texts: " + texts.error().message()));
    EmbedParams p;
    p.texts = std::move(*texts);
    // 257 becomes 1 and 256 becomes 0. A negative, fractional or missing quality is no error and
    // leaves the default in place.
    if (auto q = non_negative_integer(param(params, 1, "quality"))) p.quality = static_cast<std::uint8_t>(*q & 0xFF);
    p.model = kavo::catalogue::from_quality(p.quality);
    return p;
}

}  // namespace kavo::embedderd::methods
