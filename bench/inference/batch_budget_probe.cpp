// Measures one embed-sized session run at full model size: wall time and peak
// resident memory for a batch of rows x tokens under a given token budget.
// Used to choose the default budget per run (run one process per setting,
// since the runtime keeps its arena between runs).
//
//   batch_budget_probe <model.onnx> <rows> <tokens per row> <budget>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kavo_embedder_lib/ml/embedding_graph.hpp"
#include "kavo_embedder_lib/ml/ort_library.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <model.onnx> <rows> <tokens> <budget>\n", argv[0]);
        return 2;
    }
    const std::size_t rows = std::stoul(argv[2]), tokens = std::stoul(argv[3]), budget = std::stoul(argv[4]);
    if (const char* library = std::getenv("ORT_DYLIB_PATH")) kavo::ml::ort::use_ort_library(library);
    auto graph = kavo::ml::EmbeddingGraph::load(argv[1]);
    if (!graph) {
        std::fprintf(stderr, "load failed: %s\n", graph.error().message().c_str());
        return 1;
    }
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    kavo::ml::tokenize::TokenMatrices m;
    m.batch = rows;
    m.seq_len = tokens;
    m.input_ids.assign(rows * tokens, 0);
    m.attention_mask.assign(rows * tokens, 1);
    m.token_type_ids.assign(rows * tokens, 0);
    for (std::size_t i = 0; i < rows * tokens; ++i)
        m.input_ids[i] = static_cast<std::int64_t>(1000 + (i * 7919) % 29000);
    m.row_lengths.assign(rows, static_cast<std::uint32_t>(tokens));
    auto t0 = std::chrono::steady_clock::now();
    auto out = (*graph)->run(m, budget);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!out) {
        std::fprintf(stderr, "run failed: %s\n", out.error().message().c_str());
        return 1;
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    std::printf(
        "rows=%zu tokens=%zu budget=%zu runs=%zu time=%.2fs tokens/s=%.0f peak_rss_after_load=%ldMB peak_rss=%ldMB\n",
        rows, tokens, budget, (*graph)->run_count(), secs, double(rows * tokens) / secs, before.ru_maxrss / 1024,
        after.ru_maxrss / 1024);
    return 0;
}
