#pragma once
// Our own declarations of the part of the ONNX Runtime C ABI we use.
//
// The library is opened with dlopen at first use; nothing links against it. The
// function table returned by GetApi(24) is an append-only array of function
// pointers: each function we call is reached by its fixed slot number and cast
// to the matching signature below. Enum values and slots are those of API
// version 24 (release 1.24).
#include <cstddef>
#include <cstdint>

extern "C" {

// Opaque handles, only ever used through pointers.
struct OrtEnv;
struct OrtStatus;
struct OrtMemoryInfo;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtRunOptions;
struct OrtAllocator;
struct OrtThreadingOptions;

enum OrtLoggingLevel : int {
    ORT_LOG_VERBOSE = 0,
    ORT_LOG_INFO = 1,
    ORT_LOG_WARNING = 2,
    ORT_LOG_ERROR = 3,
    ORT_LOG_FATAL = 4
};

enum OrtErrorCode : int {
    ORT_CODE_OK = 0,
    ORT_CODE_FAIL = 1,
    ORT_CODE_INVALID_ARGUMENT = 2,
    ORT_CODE_NO_SUCHFILE = 3,
};

enum OrtTensorElementType : int {
    ORT_ELEMENT_UNDEFINED = 0,
    ORT_ELEMENT_FLOAT = 1,
    ORT_ELEMENT_INT64 = 7,
};

enum OrtAllocatorKind : int { ORT_DEVICE_ALLOCATOR = 0, ORT_ARENA_ALLOCATOR = 1 };
enum OrtMemKind : int { ORT_MEM_TYPE_DEFAULT = 0 };

struct OrtApiBase {
    const void* const* (*GetApi)(std::uint32_t version);
    const char* (*GetVersionString)();
};

using OrtGetApiBaseFn = const OrtApiBase* (*)();

// Function signatures, by slot.
using OrtCreateStatusFn = OrtStatus* (*)(OrtErrorCode, const char*);
using OrtGetErrorCodeFn = OrtErrorCode (*)(const OrtStatus*);
using OrtGetErrorMessageFn = const char* (*)(const OrtStatus*);
using OrtCreateEnvFn = OrtStatus* (*)(OrtLoggingLevel, const char*, OrtEnv**);
using OrtCreateEnvWithGlobalThreadPoolsFn = OrtStatus* (*)(OrtLoggingLevel, const char*, const OrtThreadingOptions*,
                                                           OrtEnv**);
using OrtDisablePerSessionThreadsFn = OrtStatus* (*)(OrtSessionOptions*);
using OrtCreateThreadingOptionsFn = OrtStatus* (*)(OrtThreadingOptions**);
using OrtReleaseThreadingOptionsFn = void (*)(OrtThreadingOptions*);
using OrtSetGlobalThreadCountFn = OrtStatus* (*)(OrtThreadingOptions*, int);
using OrtCreateSessionFn = OrtStatus* (*)(const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**);
using OrtRunFn = OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*,
                                std::size_t, const char* const*, std::size_t, OrtValue**);
using OrtCreateSessionOptionsFn = OrtStatus* (*)(OrtSessionOptions**);
using OrtSetIntraOpNumThreadsFn = OrtStatus* (*)(OrtSessionOptions*, int);
using OrtSetOptimizedModelFilePathFn = OrtStatus* (*)(OrtSessionOptions*, const char*);
using OrtSetSessionLogSeverityLevelFn = OrtStatus* (*)(OrtSessionOptions*, int);
using OrtAddSessionConfigEntryFn = OrtStatus* (*)(OrtSessionOptions*, const char*, const char*);
using OrtGetBuildInfoStringFn = const char* (*)();
using OrtSessionGetCountFn = OrtStatus* (*)(const OrtSession*, std::size_t*);
using OrtSessionGetNameFn = OrtStatus* (*)(const OrtSession*, std::size_t, OrtAllocator*, char**);
using OrtCreateTensorWithDataFn = OrtStatus* (*)(const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*,
                                                 std::size_t, OrtTensorElementType, OrtValue**);
using OrtCreateCpuMemoryInfoFn = OrtStatus* (*)(OrtAllocatorKind, OrtMemKind, OrtMemoryInfo**);
using OrtAllocatorFreeFn = OrtStatus* (*)(OrtAllocator*, void*);
using OrtGetAllocatorWithDefaultOptionsFn = OrtStatus* (*)(OrtAllocator**);
using OrtGetTensorDataFn = OrtStatus* (*)(const OrtValue*, const void**);
using OrtGetTensorElementTypeAndShapeFn = OrtStatus* (*)(const OrtValue*, OrtTensorElementType*, const std::int64_t**,
                                                         std::size_t*);
using OrtReleaseStatusFn = void (*)(OrtStatus*);
using OrtReleaseMemoryInfoFn = void (*)(OrtMemoryInfo*);
using OrtReleaseSessionFn = void (*)(OrtSession*);
using OrtReleaseValueFn = void (*)(OrtValue*);
using OrtReleaseSessionOptionsFn = void (*)(OrtSessionOptions*);

}  // extern "C"

namespace kavo::ml::ort_slot {

inline constexpr std::uint32_t API_VERSION = 24;

inline constexpr std::size_t CreateStatus = 0;
inline constexpr std::size_t GetErrorCode = 1;
inline constexpr std::size_t GetErrorMessage = 2;
inline constexpr std::size_t CreateEnv = 3;
inline constexpr std::size_t CreateSession = 7;
inline constexpr std::size_t Run = 9;
inline constexpr std::size_t CreateSessionOptions = 10;
// Checked by effect against 1.24.3: the session writes its optimised graph to
// this path while it is created (an ONNX protobuf, or with the config entry
// session.save_model_format=ORT a flatbuffer whose identifier "ORTM" sits at
// byte 4). With session.optimized_model_external_initializers_file_name the
// weights go to that file beside the graph, and with
// session.save_external_prepacked_constant_initializers=1 the weights the
// kernels repacked go there too: a session made from the saved graph maps the
// data file and uses them in place instead of repacking (base fp32: created in
// 0.4 s against 1.6 s, 20 MB of private memory against 340 MB, outputs
// bit-identical). The saved bytes differ from one save to the next (same size,
// same graph, other order), so a saved file cannot be compared byte for byte.
inline constexpr std::size_t SetOptimizedModelFilePath = 11;
inline constexpr std::size_t SetSessionLogSeverityLevel = 22;
inline constexpr std::size_t SetIntraOpNumThreads = 24;
inline constexpr std::size_t SessionGetInputCount = 30;
inline constexpr std::size_t SessionGetOutputCount = 31;
inline constexpr std::size_t SessionGetInputName = 36;
inline constexpr std::size_t SessionGetOutputName = 37;
inline constexpr std::size_t CreateTensorWithDataAsOrtValue = 49;
inline constexpr std::size_t CreateCpuMemoryInfo = 69;
inline constexpr std::size_t AllocatorFree = 76;
inline constexpr std::size_t GetAllocatorWithDefaultOptions = 78;
inline constexpr std::size_t ReleaseStatus = 93;
inline constexpr std::size_t ReleaseMemoryInfo = 94;
inline constexpr std::size_t ReleaseSession = 95;
inline constexpr std::size_t ReleaseValue = 96;
inline constexpr std::size_t ReleaseSessionOptions = 100;
// Process-wide thread pools: an environment made with 119 owns an intra-op pool
// (147 sets its size: N threads are N - 1 pool threads and the caller of Run)
// that every session opened with 120 shares; such a session fails to open in
// an environment without one. 149 with 0 makes idle pool threads block
// instead of spinning. Checked on 1.24.3: with a global pool of 2, two
// sessions add no thread of their own.
inline constexpr std::size_t CreateEnvWithGlobalThreadPools = 119;
inline constexpr std::size_t DisablePerSessionThreads = 120;
inline constexpr std::size_t CreateThreadingOptions = 121;
inline constexpr std::size_t ReleaseThreadingOptions = 122;
inline constexpr std::size_t SetGlobalIntraOpNumThreads = 147;
inline constexpr std::size_t SetGlobalInterOpNumThreads = 148;
inline constexpr std::size_t SetGlobalSpinControl = 149;
// Any key and value are accepted here, even unknown ones; a key's effect has
// to be checked on a session. Checked against 1.24.3 (ORT-format bytes of a
// small BERT-like graph, outputs compared bit for bit):
//   session.use_ort_model_bytes_directly=1 alone: the graph is read from the
//     caller's bytes, initializers are still copied (overwriting the bytes
//     after creation leaves the outputs unchanged);
//   with session.use_ort_model_bytes_for_initializers=1 as well: initializers
//     are used in place (overwriting the bytes changes the outputs);
//   session.disable_prepacking=1: weights are not repacked for the matrix
//     kernels; on full-size fp32 BERT graphs the outputs then differ in the
//     last bits from the default (on int8 ones and on tiny fp32 ones they
//     stayed bit-identical). The setting
//     acts when a session is created, not on the saved graph: a graph saved
//     with prepacking on and loaded with it off gives the same outputs as the
//     .onnx file loaded with it off.
//   session.save_model_format with a value other than ORT is not refused.
// With SetSessionLogSeverityLevel (slot 22) at ERROR, the runtime's warning
// that a graph saved at the highest optimisation level may suit only this CPU
// is not printed.
inline constexpr std::size_t AddSessionConfigEntry = 130;
inline constexpr std::size_t GetBuildInfoString = 254;
inline constexpr std::size_t GetTensorData = 378;
inline constexpr std::size_t GetTensorElementTypeAndShapeDataReference = 414;

}  // namespace kavo::ml::ort_slot

// The session config keys we set with AddSessionConfigEntry. The runtime takes
// any key without a word, so a misspelt one would silently do nothing: each is
// spelt once, here. Their effects, checked against 1.24.3, are told at the
// slots above (SetOptimizedModelFilePath, AddSessionConfigEntry).
namespace kavo::ml::ort_config {

// "1": weights are not repacked for the matrix kernels when a session is made.
inline constexpr const char* DISABLE_PREPACKING = "session.disable_prepacking";
// The form of the graph a session saves: "ONNX" (a protobuf) or "ORT".
inline constexpr const char* SAVE_MODEL_FORMAT = "session.save_model_format";
// The file beside the saved graph that its weights go to.
inline constexpr const char* OPTIMIZED_MODEL_EXTERNAL_INITIALIZERS_FILE_NAME =
    "session.optimized_model_external_initializers_file_name";
// "1": the weights the kernels repacked go to that file too.
inline constexpr const char* SAVE_EXTERNAL_PREPACKED_CONSTANT_INITIALIZERS =
    "session.save_external_prepacked_constant_initializers";

}  // namespace kavo::ml::ort_config
