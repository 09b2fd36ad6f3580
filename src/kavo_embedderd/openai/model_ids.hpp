#pragma once
// The model ids these routes know, and the list GET /v1/models answers with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kavo_embedderd/state/state.hpp"

namespace kavo::embedderd::openai {

inline constexpr std::string_view RERANKER_ID = "bge-reranker-base";

// "bge-small-en-v1.5-int8" (quality 1), "bge-small-en-v1.5" (2),
// "bge-base-en-v1.5-int8" (3), "bge-base-en-v1.5" (4).
std::string_view model_id(EmbedderModel m) noexcept;
// The variant behind an id; nothing for any other text.
std::optional<EmbedderModel> embedder_for_id(std::string_view id) noexcept;

// {"object":"list","data":[{"id","object":"model","created","owned_by"}...]}:
// the loaded embedders in quality order, then the reranker when loaded.
// `created` is in seconds since the Unix epoch.
std::string models_list(const EmbedderdState& state, std::int64_t created);

}  // namespace kavo::embedderd::openai
