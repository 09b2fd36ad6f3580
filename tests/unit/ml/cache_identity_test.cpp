#include <gtest/gtest.h>

#include <string>

#include "kavo_embedder_lib/ml/cache_identity.hpp"

namespace {

using kavo::ml::cache_entry_name;

// Entry names must never change: a start that named an entry differently
// would not find the graphs earlier starts saved, and would leave them
// behind. The hashes were taken from the names entries have always had.
TEST(CacheEntryName, StaysWhatEarlierVersionsWrote) {
    struct Case {
        std::string model_path;
        std::string name;
    };
    const Case cases[] = {
        {"/models/bge-small/model.onnx", "bge-small-model-29f8cdd31832"},
        // Longer than one 32-byte stripe of the hash.
        {"/var/lib/kavo/models/bge-base-en-v1.5/onnx/model_quantized.onnx", "onnx-model_quantized-bad3d07b3ff6"},
        {"model.onnx", "model-3d44b2b46831"},
    };
    for (const auto& c : cases) EXPECT_EQ(cache_entry_name(c.model_path), c.name) << c.model_path;
}

}  // namespace
