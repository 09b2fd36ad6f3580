#pragma once
// Shared helpers of the inference tests: generated graphs, hand-made token
// matrices, and the independent onnxruntime-node run of the same graph.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kavo_embedder_lib/ml/tokenize/tokenize.hpp"

namespace ml_test {

// A token budget no test input reaches: every call is one run.
inline constexpr std::size_t NO_SPLIT = 1u << 30;

// Token ids of five short texts of different lengths, [CLS] ... [SEP].
inline const std::vector<std::vector<std::int64_t>> TEXTS = {
    {101, 7592, 2088, 102}, {101, 1037, 2936, 6251, 2007, 2062, 19204, 2015, 102}, {101, 102},
    {101, 2460, 102},       {101, 4248, 2829, 4419, 14523, 2058, 1996, 102},
};

// Directory with the unit-test graphs, generated once per test binary.
const std::string& unit_graph_dir();
std::string unit_graph(const std::string& name);

// Rows of token ids; each row is padded on the right to the longest one.
// Type ids are 1 on the second half of every row so that they matter.
kavo::ml::tokenize::TokenMatrices make_tokens(const std::vector<std::vector<std::int64_t>>& rows);
// The same rows unpadded, as the tokenizer hands them to the graphs.
kavo::ml::tokenize::TokenRows make_rows(const std::vector<std::vector<std::int64_t>>& rows);

struct ReferenceTensor {
    std::vector<std::int64_t> dims;
    std::vector<float> values;
};

// Runs the graph with onnxruntime-node on the same matrices. Fails the
// current test (and returns nothing) when the reference cannot run.
std::vector<ReferenceTensor> run_reference(const std::string& model, const kavo::ml::tokenize::TokenMatrices& tokens,
                                           bool with_type_ids, const std::vector<std::string>& outputs);

// Checks a plan of sub-batches: every row of `tokens` runs exactly once, and
// every run of more than one row stays within `budget` cells.
void expect_plan_within_budget(const kavo::ml::tokenize::TokenMatrices& tokens,
                               const std::vector<std::vector<std::size_t>>& plan, std::size_t budget);

// Bit patterns, so that comparisons are exact (also for NaN).
std::vector<std::uint32_t> bits(const std::vector<float>& v);

}  // namespace ml_test
