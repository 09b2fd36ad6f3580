#pragma once
// One input document of a rerank call.
#include <string>

namespace kavo::ml {

struct RerankDoc {
    std::string id;    // returned unchanged in the hit
    std::string text;  // scored against the query
};

}  // namespace kavo::ml
