#pragma once
// Whether a model's rows may share runs with other callers' rows without
// changing what each caller gets: decided once per model, at load.
#include "kavo_embedderd/serving/run_scheduler.hpp"

namespace kavo::embedderd::serving {

// Runs each row alone, then all of them together (padded to the widest, in
// an order of their own), and says whether every row's outputs came out bit
// for bit the same and non-empty. A run that fails counts as a difference.
// Graphs that reduce over the padded sequence, or whose kernels change their
// summation order with the batch's shape, fail this; such a model then runs
// each call on its own.
bool outputs_unchanged_in_wider_runs(const RunRows& run, const tokenize::TokenRows& rows);

}  // namespace kavo::embedderd::serving
