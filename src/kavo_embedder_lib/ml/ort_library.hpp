#pragma once
// The ONNX Runtime shared library, opened once at first use.
//
// The path is the one the caller named with use_ort_library, otherwise the
// name "libonnxruntime.so" resolved by the system's library search. The
// library must offer C API version 24; the function table below holds typed
// pointers to the slots we call.
#include <optional>
#include <string>

#include "common/result.hpp"
#include "kavo_embedder_lib/ml/ort_api.hpp"

namespace kavo::ml::ort {

struct OrtFunctions {
    OrtCreateStatusFn CreateStatus = nullptr;
    OrtGetErrorCodeFn GetErrorCode = nullptr;
    OrtGetErrorMessageFn GetErrorMessage = nullptr;
    OrtCreateEnvFn CreateEnv = nullptr;
    OrtCreateEnvWithGlobalThreadPoolsFn CreateEnvWithGlobalThreadPools = nullptr;
    OrtDisablePerSessionThreadsFn DisablePerSessionThreads = nullptr;
    OrtCreateThreadingOptionsFn CreateThreadingOptions = nullptr;
    OrtReleaseThreadingOptionsFn ReleaseThreadingOptions = nullptr;
    OrtSetGlobalThreadCountFn SetGlobalIntraOpNumThreads = nullptr;
    OrtSetGlobalThreadCountFn SetGlobalInterOpNumThreads = nullptr;
    OrtSetGlobalThreadCountFn SetGlobalSpinControl = nullptr;
    OrtCreateSessionFn CreateSession = nullptr;
    OrtRunFn Run = nullptr;
    OrtCreateSessionOptionsFn CreateSessionOptions = nullptr;
    OrtSetOptimizedModelFilePathFn SetOptimizedModelFilePath = nullptr;
    OrtSetSessionLogSeverityLevelFn SetSessionLogSeverityLevel = nullptr;
    OrtSetIntraOpNumThreadsFn SetIntraOpNumThreads = nullptr;
    OrtAddSessionConfigEntryFn AddSessionConfigEntry = nullptr;
    OrtSessionGetCountFn SessionGetInputCount = nullptr;
    OrtSessionGetCountFn SessionGetOutputCount = nullptr;
    OrtSessionGetNameFn SessionGetInputName = nullptr;
    OrtSessionGetNameFn SessionGetOutputName = nullptr;
    OrtCreateTensorWithDataFn CreateTensorWithDataAsOrtValue = nullptr;
    OrtCreateCpuMemoryInfoFn CreateCpuMemoryInfo = nullptr;
    OrtAllocatorFreeFn AllocatorFree = nullptr;
    OrtGetAllocatorWithDefaultOptionsFn GetAllocatorWithDefaultOptions = nullptr;
    OrtReleaseStatusFn ReleaseStatus = nullptr;
    OrtReleaseMemoryInfoFn ReleaseMemoryInfo = nullptr;
    OrtReleaseSessionFn ReleaseSession = nullptr;
    OrtReleaseValueFn ReleaseValue = nullptr;
    OrtReleaseSessionOptionsFn ReleaseSessionOptions = nullptr;
    OrtGetTensorDataFn GetTensorData = nullptr;
    OrtGetTensorElementTypeAndShapeFn GetTensorElementTypeAndShapeDataReference = nullptr;

    std::string library_path;  // what was passed to dlopen
    std::string version;       // the library's own version string, e.g. "1.24.3"
    std::string build_info;    // its build line (names the source commit)
};

// What is opened when no path is named: found by the system's library search.
inline constexpr const char* DEFAULT_ORT_LIBRARY = "libonnxruntime.so";

// Names the library ort_functions() opens: `path`, or DEFAULT_ORT_LIBRARY when
// there is none or it is empty. Must come before the first ort_functions()
// call; later calls change nothing, as the library is opened once per process.
void use_ort_library(std::optional<std::string> path);

// The table, loaded on the first call. A library that cannot be opened, lacks
// OrtGetApiBase or does not offer API version 24 gives an error naming the path
// tried and the loader's or the library's own words; every later call returns
// the same error (the library is looked for once per process).
kavo::Result<const OrtFunctions*> ort_functions();

// Loads a table from an explicit path, without caching. Used by the cached
// loader above and by tests of the failure texts.
kavo::Result<OrtFunctions> load_ort_library(const std::string& path);

}  // namespace kavo::ml::ort
