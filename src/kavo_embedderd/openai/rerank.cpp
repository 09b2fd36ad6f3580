/*
 * Reads a rerank request out of parsed JSON, counts its words and writes the answer for its hits.
 * The reader stops at the first failing check and otherwise yields a request that owns copies of
 * its texts, so the JSON may go away before the model runs. Each document's position travels
 * through the reranker as the document's id and is read back from the hits when the answer is
 * written. Hits must therefore be paired with the request they came from.
 */
#include "kavo_embedderd/openai/rerank.hpp"

#include <charconv>
#include <random>

#include <fmt/format.h>

#include "common/json_errors.hpp"
#include "common/json_write.hpp"
#include "kavo_embedderd/methods/params.hpp"
#include "kavo_embedderd/openai/model_ids.hpp"
#include "kavo_embedderd/openai/request_body.hpp"
#include "kavo_embedderd/usage_log/usage_log.hpp"

namespace kavo::embedderd::openai {

namespace {

// A document's text: the string itself or the `text` member of an object.
const nlohmann::json* document_text(const nlohmann::json& doc) {
    // The pointer leads into doc itself and is good only while doc lives; null means that neither
    // accepted form was found. Both the reader and the word count go through here, so they agree
    // on what a document's text is.
    if (doc.is_string()) return &doc;
    if (doc.is_object()) {
        const auto& text = member(doc, "text");
        if (text.is_string()) return &text;
    }
    return nullptr;
}

ApiResult<> check_model(const nlohmann::json& model, const EmbedderdState& state) {
    if (!model.is_null() && !model.is_string())
        return std::unexpected(
            invalid_request("model must be a string, got " + kavo::json::unexpected(model), "model"));
    // An absent or null model stands for the reranker. That default passes the same test below, so
    // it too gets 404 while no reranker is loaded.
    const std::string_view id = model.is_string() ? std::string_view(model.get_ref<const std::string&>()) : RERANKER_ID;
    if (id != RERANKER_ID || !state.reranker) return std::unexpected(model_not_found(id));
    return {};
}

ApiResult<std::vector<kavo::ml::RerankDoc>> read_documents(const nlohmann::json& docs) {
    if (!docs.is_array())
        return std::unexpected(
            invalid_request("documents must be an array of strings or of objects with a string `text`, got " +
                                kavo::json::unexpected(docs),
                            "documents"));
    std::vector<kavo::ml::RerankDoc> out;
    out.reserve(docs.size());
    // The first bad document ends the reading, and its position goes into the message: a number in
    // second place is reported as documents[1].
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const nlohmann::json* text = document_text(docs[i]);
        if (!text)
            return std::unexpected(
                invalid_request(fmt::format("documents[{}] must be a string or an object with a string `text`, got {}",
                                            i, kavo::json::unexpected(docs[i])),
                                "documents"));
        out.push_back({std::to_string(i), text->get<std::string>()});
    }
    return out;
}

// Undoes the std::to_string of read_documents: the id "12" gives 12. The result is used as a
// subscript into the request's documents, so the ids must come back from the reranker unchanged.
std::size_t index_of(const kavo::ml::Hit& hit) {
    std::size_t index = 0;
    std::from_chars(hit.id.data(), hit.id.data() + hit.id.size(), index);
    return index;
}

}  // namespace

ApiResult<RerankRequest> read_rerank_request(const nlohmann::json& body, const EmbedderdState& state,
                                             std::size_t max_inputs) {
    if (auto model = check_model(member(body, "model"), state); !model)
        return std::unexpected(std::move(model.error()));
    RerankRequest request;
    const auto& query = member(body, "query");
    if (!query.is_string())
        return std::unexpected(
            invalid_request("query must be a string, got " + kavo::json::unexpected(query), "query"));
    request.query = query.get<std::string>();
    auto docs = read_documents(member(body, "documents"));
    if (!docs) return std::unexpected(std::move(docs.error()));
    request.docs = std::move(*docs);
    const auto& top_n = member(body, "top_n");
    // Null counts as absent and leaves top_n empty, which keeps every hit. Zero is a valid value
    // and keeps none.
    if (!top_n.is_null()) {
        request.top_n = methods::non_negative_integer(top_n);
        if (!request.top_n)
            return std::unexpected(
                invalid_request("top_n must be a non-negative integer, got " + kavo::json::unexpected(top_n), "top_n"));
    }
    const auto& return_documents = member(body, "return_documents");
    if (!return_documents.is_null() && !return_documents.is_boolean())
        return std::unexpected(invalid_request(
            "return_documents must be a boolean, got " + kavo::json::unexpected(return_documents), "return_documents"));
    request.return_documents = return_documents.is_boolean() && return_documents.get<bool>();
    // The limit is checked last, so a request with both too many documents and a bad top_n is told
    // about top_n.
    if (auto count = methods::check_input_count("documents", request.docs.size(), max_inputs); !count)
        return std::unexpected(invalid_request(std::move(count.error().message), "documents"));
    return request;
}

// Runs on bodies that have not been checked yet, so it has to cope with any shape: documents that
// are not an array add nothing, and an entry without text is skipped.
std::uint64_t rerank_words(const nlohmann::json& body) {
    std::uint64_t words = usage_log::ws_count(member(body, "query"));
    const auto& docs = member(body, "documents");
    if (!docs.is_array()) return words;
    for (const auto& doc : docs) {
        if (const nlohmann::json* text = document_text(doc)) words += usage_log::ws_count(*text);
    }
    return words;
}

std::string rerank_json(std::string_view id, const RerankRequest& request, std::span<const kavo::ml::Hit> hits) {
    std::string out = R"({"id":)";
    kavo::json::append_string(out, id);
    out += R"(,"model":)";
    kavo::json::append_string(out, RERANKER_ID);
    out += R"(,"results":[)";
    for (std::size_t i = 0; i < hits.size(); ++i) {
        if (i) out.push_back(',');
        // The position in the client's own list, not the rank: if the third document scores best,
        // the first result carries index 2.
        const std::size_t index = index_of(hits[i]);
        out += R"({"index":)";
        out += std::to_string(index);
        out += R"(,"relevance_score":)";
        kavo::json::append_f32(out, hits[i].score);
        if (request.return_documents) {
            out += R"(,"document":{"text":)";
            // The text comes from the request, as it was read, so an object document is echoed
            // with its `text` member alone.
            kavo::json::append_string(out, request.docs[index].text);
            out.push_back('}');
        }
        out.push_back('}');
    }
    out += R"(],"meta":{"api_version":{"version":"1"}}})";
    return out;
}

std::string random_id() {
    // One generator per thread, seeded at that thread's first call, so concurrent answers need no
    // lock.
    thread_local std::mt19937_64 bits{std::random_device{}()};
    // The mask clears the four bits that print as the first digit of the third group, and the OR
    // sets them to 4. With all random bits set, hi prints as ffffffff-ffff-4fff.
    const std::uint64_t hi = (bits() & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
    // The top two bits become 10, so the fourth group starts with 8, 9, a or b; with all random
    // bits set, lo prints as bfff-ffffffffffff.
    const std::uint64_t lo = (bits() & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // RFC 4122 variant
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFFu, hi & 0xFFFFu, lo >> 48,
                       lo & 0xFFFFFFFFFFFFull);
}

}  // namespace kavo::embedderd::openai
