#pragma once
// Test binaries run without the daemon's start-up, which names the runtime
// library to the loader. They open the installed one, unless ORT_DYLIB_PATH
// names another. For binaries that link the inference library.
#include <cstdlib>
#include <string>

#include "kavo_embedder_lib/ml/ort_library.hpp"

namespace kavo_test {

inline constexpr const char* INSTALLED_ORT_LIBRARY = "/usr/local/onnxruntime/lib/libonnxruntime.so";

inline void use_test_ort_library() {
    const char* chosen = std::getenv("ORT_DYLIB_PATH");
    kavo::ml::ort::use_ort_library(std::string(chosen && *chosen ? chosen : INSTALLED_ORT_LIBRARY));
}

}  // namespace kavo_test
