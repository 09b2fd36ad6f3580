#pragma once
// The checked parameters of `rerank`.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "kavo_embedder_lib/jsonrpc_wire/envelope.hpp"
#include "kavo_embedder_lib/ml/rerank_doc.hpp"

namespace kavo::embedderd::methods {

inline constexpr std::uint64_t DEFAULT_TOP_K = 10;

struct RerankParams {
    std::string query;
    std::vector<kavo::ml::RerankDoc> docs;
    std::uint64_t top_k = DEFAULT_TOP_K;
};

// Checks in order: params kind, `query` (position 0), `docs` (position 1; the
// member `documents` only when `docs` is absent), `top_k` (position 2).
kavo::Result<RerankParams, kavo::jsonrpc_wire::RpcError> read_rerank_params(const nlohmann::json& params);

// One document: an object with `id` and `text` (other members ignored) or an
// array of exactly the two strings, id first. The error is the mismatch text.
kavo::Result<kavo::ml::RerankDoc> read_rerank_doc(const nlohmann::json& v);

}  // namespace kavo::embedderd::methods
