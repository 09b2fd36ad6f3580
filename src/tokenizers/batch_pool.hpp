#pragma once
// A small process-wide pool that runs the items of a batch in parallel. The calling thread works
// too, so a batch always makes progress even when every pool thread is busy with other batches.
#include <cstddef>
#include <functional>

namespace kavo::tokenizers {

// Calls job(i) for every i in [0, count), spread over the pool; returns when all are done.
// job must not throw.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& job);

}  // namespace kavo::tokenizers
