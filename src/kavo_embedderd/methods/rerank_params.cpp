/*
 * Turns the JSON params of a rerank call into RerankParams. The query is checked before the
 * documents, and each document is read as an object or a pair; the first mismatch ends the reading
 * and its text is passed up into one INVALID_PARAMS error. An unusable top_k is not an error.
 */
#include "kavo_embedderd/methods/rerank_params.hpp"

#include "common/json_errors.hpp"
#include "kavo_embedderd/methods/params.hpp"

namespace kavo::embedderd::methods {

namespace {

using kavo::ml::RerankDoc;

// These two name what was expected in the error text: the first for a value that is neither object
// nor array, the second for an array that is too short.
constexpr std::string_view DOC_STRUCT = "struct RerankDoc";
constexpr std::string_view DOC_ARRAY = "struct RerankDoc with 2 elements";

kavo::Result<RerankDoc> doc_from_object(const nlohmann::json& v) {
    // Members are visited in ascending name order, so a bad `id` is reported
    // before a bad `text`; missing members are reported after, id first.
    const nlohmann::json* id = nullptr;
    // Both pointers refer into v, so the strings are copied only once both members are known to be
    // present.
    const nlohmann::json* text = nullptr;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() == "id") {
            if (!it->is_string()) return kavo::fail(kavo::json::invalid_type(*it, "a string"));
            id = &*it;
        } else if (it.key() == "text") {
            if (!it->is_string()) return kavo::fail(kavo::json::invalid_type(*it, "a string"));
            text = &*it;
        }
    }
    if (!id) return kavo::fail(kavo::json::missing_field("id"));
    if (!text) return kavo::fail(kavo::json::missing_field("text"));
    return RerankDoc{id->get<std::string>(), text->get<std::string>()};
}

// Elements are checked before surplus length: a lone string fails with length 1, a number in first
// place fails on its type whatever the length, and three strings fail with length 3.
kavo::Result<RerankDoc> doc_from_array(const nlohmann::json& v) {
    std::string fields[2];
    for (std::size_t i = 0; i < 2; ++i) {
        if (i >= v.size()) return kavo::fail(kavo::json::invalid_length(i, DOC_ARRAY));
        if (!v[i].is_string()) return kavo::fail(kavo::json::invalid_type(v[i], "a string"));
        fields[i] = v[i].get<std::string>();
    }
    if (v.size() > 2) return kavo::fail(kavo::json::invalid_length(v.size(), "fewer elements in array"));
    return RerankDoc{std::move(fields[0]), std::move(fields[1])};
}

// One bad document rejects the whole list; an empty array is accepted.
kavo::Result<std::vector<RerankDoc>> read_docs(const nlohmann::json& v) {
    if (!v.is_array()) return kavo::fail(kavo::json::invalid_type(v, "a sequence"));
    std::vector<RerankDoc> docs;
    docs.reserve(v.size());
    for (const auto& e : v) {
        auto doc = read_rerank_doc(e);
        if (!doc) return kavo::fail(std::move(doc.error()));
        docs.push_back(std::move(*doc));
    }
    return docs;
}

// An object whose docs is null still contains it, so documents is not consulted and read_docs
// rejects the null.
const nlohmann::json& docs_param(const nlohmann::json& params) {
    if (params.is_object() && !params.contains("docs")) return param(params, 1, "documents");
    return param(params, 1, "docs");
}

}  // namespace

kavo::Result<RerankDoc> read_rerank_doc(const nlohmann::json& v) {
    if (v.is_object()) return doc_from_object(v);
    if (v.is_array()) return doc_from_array(v);
    return kavo::fail(kavo::json::invalid_type(v, DOC_STRUCT));
}

kavo::Result<RerankParams, kavo::jsonrpc_wire::RpcError> read_rerank_params(const nlohmann::json& params) {
    if (auto kind = check_params_kind("rerank", params); !kind) return std::unexpected(std::move(kind.error()));
    // A missing query arrives as null and fails the type test below.
    const nlohmann::json& query = param(params, 0, "query");
    if (!query.is_string())
        return std::unexpected(invalid_params("Invalid query: " + kavo::json::invalid_type(query, "a string")));
    auto docs = read_docs(docs_param(params));
    if (!docs) return std::unexpected(invalid_params("Invalid docs: " + docs.error().message()));
    RerankParams p;
    p.query = query.get<std::string>();
    p.docs = std::move(*docs);
    // Anything but a non-negative integer keeps DEFAULT_TOP_K. A 0 is kept, and no upper bound
    // applies here because rerank_outcome caps it at the number of hits.
    if (auto k = non_negative_integer(param(params, 2, "top_k"))) p.top_k = *k;
    return p;
}

}  // namespace kavo::embedderd::methods
