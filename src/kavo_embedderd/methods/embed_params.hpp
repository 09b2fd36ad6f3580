#pragma once
// The checked parameters of `embed`.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "kavo_embedder_lib/catalogue/catalogue.hpp"
#include "kavo_embedder_lib/jsonrpc_wire/envelope.hpp"

namespace kavo::embedderd::methods {

struct EmbedParams {
    std::vector<std::string> texts;
    std::uint8_t quality = 1;  // as requested, reduced to its low 8 bits; 1 when absent or not an integer
    kavo::catalogue::EmbedderModel model = kavo::catalogue::EmbedderModel::SmallInt8;
};

// Checks in order: params kind, `texts` (position 0), `quality` (position 1).
kavo::Result<EmbedParams, kavo::jsonrpc_wire::RpcError> read_embed_params(const nlohmann::json& params);

}  // namespace kavo::embedderd::methods
