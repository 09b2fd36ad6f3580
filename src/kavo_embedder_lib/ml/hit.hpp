#pragma once
// One scored document as the reranker returns it.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kavo::ml {

struct Hit {
    std::string id;                          // the document's identifier, copied from the input
    float score = 0.0f;                      // the graph's raw relevance value; higher is better
    std::optional<nlohmann::json> metadata;  // extra data carried with a hit; the reranker never sets it
};

}  // namespace kavo::ml
