#pragma once
// The process-wide ONNX Runtime environment: created once, never released.
#include "common/result.hpp"
#include "kavo_embedder_lib/ml/ort.hpp"

namespace kavo_embedder_lib::ml {

// Creates the environment ahead of the loader threads and logs how long it
// took. Its outcome is ignored; a failure shows up again when a model loads.
void init_ort_environment();

// The environment, created on the first call (with the runtime's defaults,
// name "default", no global thread pools). This is where a missing or too old
// runtime library is first reported.
kavo::Result<ort::EnvView> ort_environment();

}  // namespace kavo_embedder_lib::ml
