/*
 * Wires tokenizer, scoring graph and ranking into one reranker. create loads the tokenizer before
 * the model, so a bad tokenizer path fails before any session is opened, and returns an object
 * only when both are ready. rerank then turns the query and documents into token rows, has the
 * graph score them, and hands values and row numbers to rank_hits; an error on the way ends the
 * call without hits.
 */
#include "kavo_embedder_lib/ml/reranker.hpp"

#include "kavo_embedder_lib/ml/elapsed.hpp"
#include "kavo_embedder_lib/ml/inference_settings.hpp"
#include "kavo_embedder_lib/ml/model_file.hpp"
#include "kavo_embedder_lib/ml/rank_hits.hpp"
#include "log/log.hpp"

namespace kavo::ml {

namespace {
constexpr const char* LOG_TARGET = "kavo_embedder_lib::ml::reranker";
}

kavo::Result<std::unique_ptr<OnnxReranker>> OnnxReranker::create(const std::string& model_path,
                                                                 const std::string& tokenizer_path,
                                                                 const InferenceSettings& settings) {
    // The load log's wording is part of the daemon's documented log output.
    Stopwatch total;
    KLOG_INFO(LOG_TARGET, "[reranker] loading tokenizer from {}", tokenizer_path);
    auto tokenizer = tokenize::load_tokenizer(tokenizer_path);
    if (!tokenizer)
        return kavo::fail(std::move(tokenizer.error()).context("Failed to load tokenizer from " + tokenizer_path));
    KLOG_INFO(LOG_TARGET, "[reranker] tokenizer loaded in {:.1f}s", total.seconds());
    // The size is wanted for the log alone: when it can't be had, this line is dropped and the
    // load goes on.
    if (auto mb = model_file_mebibytes(model_path)) KLOG_INFO(LOG_TARGET, "[reranker] model file size: {:.1f} MB", *mb);

    Stopwatch session_time;
    KLOG_INFO(LOG_TARGET, "[reranker] calling commit_from_file({})...", model_path);
    auto graph = ScoringGraph::load(model_path, settings.session);
    if (!graph) return kavo::fail(graph.error());
    KLOG_INFO(LOG_TARGET, "[reranker] ONNX session created in {:.1f}s (total {:.1f}s)", session_time.seconds(),
              total.seconds());
    return std::unique_ptr<OnnxReranker>(
        new OnnxReranker(std::move(*tokenizer), std::move(*graph), settings.batch_policy()));
}

kavo::Result<std::vector<Hit>> OnnxReranker::rerank(std::string_view query, std::span<const RerankDoc> docs,
                                                    const kavo::CancelToken& cancel) const {
    if (docs.empty()) return std::vector<Hit>{};
    std::vector<std::string_view> texts;
    texts.reserve(docs.size());
    // The views borrow the documents' text, so docs must stay unchanged until encoding is done.
    for (const auto& d : docs) texts.emplace_back(d.text);
    auto tokens = tokenize::encode_pair_rows(*tokenizer_, query, texts, RERANKER_MAX_LENGTH);
    if (!tokens) return kavo::fail(tokens.error());
    auto scores = graph_->score(*tokens, policy_, cancel);
    if (!scores) return kavo::fail(scores.error());
    // Pairs were built in the order of docs, so a row number from the graph is also an index into
    // docs.
    return rank_hits(docs, scores->values, scores->rows);
}

}  // namespace kavo::ml
