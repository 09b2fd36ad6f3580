#pragma once
// Tunables of the inference sessions and runs; the daemon reads them from its
// settings.
#include <cstddef>

#include "kavo_embedder_lib/ml/batch_plan.hpp"
#include "kavo_embedder_lib/ml/session_settings.hpp"

namespace kavo::ml {

// Rows x padded length of one session run. Above it a call is split into
// several runs so that one enormous request cannot exhaust memory. Measured on
// a BERT-base graph at 512 tokens per row: one run of 16 x 512 tokens peaks at
// about 450 MB above the loaded model, and splitting it into runs of 2048
// tokens cost no throughput; 8192 tokens keeps each of the five sessions near
// half a gigabyte at most.
inline constexpr std::size_t DEFAULT_MAX_BATCH_TOKENS = 8192;
// Texts of one `embed` call and documents of one `rerank` call. Far above any
// ordinary call, it still bounds the work and the answer of a single request
// (an answer grows with every vector in it).
inline constexpr std::size_t DEFAULT_MAX_INPUTS = 4096;

// The inference settings as the daemon passes them down.
struct InferenceSettings {
    // Threads (0 leaves the count to ONNX Runtime, which then takes one thread
    // per physical core), the optimised-graph cache and weight prepacking.
    SessionSettings session;
    std::size_t max_batch_tokens = DEFAULT_MAX_BATCH_TOKENS;
    std::size_t max_inputs = DEFAULT_MAX_INPUTS;
    // Runs the texts of one call in groups of similar length (see batch_plan.hpp).
    // On by default: measured on a mixed corpus, int8 vectors are as close to
    // each text's vector alone as with one run per call, fp32 ones identical.
    bool length_bucketing = true;

    BatchPlanPolicy batch_policy() const {
        return BatchPlanPolicy{.max_batch_tokens = max_batch_tokens, .length_bucketing = length_bucketing};
    }
};

}  // namespace kavo::ml
