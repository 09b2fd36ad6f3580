#pragma once
// The checked parameters of `embed`.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "kavo_embedder_lib/config/catalogue.hpp"
#include "kavo_embedder_lib/rpc/envelope.hpp"

namespace kavo_embedderd::methods {

struct EmbedParams {
    std::vector<std::string> texts;
    std::uint8_t quality = 1;  // as requested, reduced to its low 8 bits; 1 when absent or not an integer
    kavo_embedder_lib::config::EmbedderModel model = kavo_embedder_lib::config::EmbedderModel::SmallInt8;
};

// Checks in order: params kind, `texts` (position 0), `quality` (position 1).
kavo::Result<EmbedParams, kavo_embedder_lib::rpc::RpcError> read_embed_params(const nlohmann::json& params);

}  // namespace kavo_embedderd::methods
