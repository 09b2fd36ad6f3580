#pragma once
// One input document of a rerank call.
#include <string>

namespace kavo_embedder_lib::types {

struct RerankDoc {
    std::string id;    // returned unchanged in the hit
    std::string text;  // scored against the query
};

}  // namespace kavo_embedder_lib::types
