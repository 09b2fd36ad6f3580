/*
 * Turns a shared library on disk into a filled table of typed function pointers, opened at run
 * time rather than linked. A caller may first name a path, which is kept under a mutex; the first
 * request for the table reads that path, loads the library and stores the outcome, table or error,
 * for the rest of the process. Loading goes from dlopen to the one exported symbol, from there to
 * the versioned slot array, and then casts each wanted slot into its field. The uncached loader
 * can also be called directly and leaves the stored outcome alone.
 */
#include "kavo_embedder_lib/ml/ort_library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/thread_annotations.hpp"

namespace kavo::ml::ort {

namespace {

// The library named by use_ort_library. Made on first use, so that a test
// binary's static object may name it before this file's statics exist.
struct Chosen {
    kavo::Mutex mu;
    std::string path KAVO_GUARDED_BY(mu);
};

Chosen& chosen() {
    static Chosen c;
    return c;
}

std::string last_dl_error() {
    // dlerror clears its message as it returns it, so ask once per failure; the copy outlives
    // later dl calls.
    const char* e = dlerror();
    return e ? std::string(e) : std::string("unknown error");
}

template <typename Fn>
void bind(Fn& fn, const void* const* table, std::size_t slot) {
    // The cast takes whatever signature the field has, and the index is not checked. For example,
    // CreateSession reads table[7], so a wrong slot number would still compile and only go wrong
    // when called.
    fn = reinterpret_cast<Fn>(const_cast<void*>(table[slot]));
}

void bind_all(OrtFunctions& f, const void* const* t) {
    namespace s = ort_slot;
    bind(f.CreateStatus, t, s::CreateStatus);
    bind(f.GetErrorCode, t, s::GetErrorCode);
    bind(f.GetErrorMessage, t, s::GetErrorMessage);
    bind(f.CreateEnv, t, s::CreateEnv);
    bind(f.CreateEnvWithGlobalThreadPools, t, s::CreateEnvWithGlobalThreadPools);
    bind(f.DisablePerSessionThreads, t, s::DisablePerSessionThreads);
    bind(f.CreateThreadingOptions, t, s::CreateThreadingOptions);
    bind(f.ReleaseThreadingOptions, t, s::ReleaseThreadingOptions);
    bind(f.SetGlobalIntraOpNumThreads, t, s::SetGlobalIntraOpNumThreads);
    bind(f.SetGlobalInterOpNumThreads, t, s::SetGlobalInterOpNumThreads);
    bind(f.SetGlobalSpinControl, t, s::SetGlobalSpinControl);
    bind(f.CreateSession, t, s::CreateSession);
    bind(f.Run, t, s::Run);
    bind(f.CreateSessionOptions, t, s::CreateSessionOptions);
    bind(f.SetOptimizedModelFilePath, t, s::SetOptimizedModelFilePath);
    bind(f.SetSessionLogSeverityLevel, t, s::SetSessionLogSeverityLevel);
    bind(f.SetIntraOpNumThreads, t, s::SetIntraOpNumThreads);
    bind(f.AddSessionConfigEntry, t, s::AddSessionConfigEntry);
    bind(f.SessionGetInputCount, t, s::SessionGetInputCount);
    bind(f.SessionGetOutputCount, t, s::SessionGetOutputCount);
    bind(f.SessionGetInputName, t, s::SessionGetInputName);
    bind(f.SessionGetOutputName, t, s::SessionGetOutputName);
    bind(f.CreateTensorWithDataAsOrtValue, t, s::CreateTensorWithDataAsOrtValue);
    bind(f.CreateCpuMemoryInfo, t, s::CreateCpuMemoryInfo);
    bind(f.AllocatorFree, t, s::AllocatorFree);
    bind(f.GetAllocatorWithDefaultOptions, t, s::GetAllocatorWithDefaultOptions);
    bind(f.ReleaseStatus, t, s::ReleaseStatus);
    bind(f.ReleaseMemoryInfo, t, s::ReleaseMemoryInfo);
    bind(f.ReleaseSession, t, s::ReleaseSession);
    bind(f.ReleaseValue, t, s::ReleaseValue);
    bind(f.ReleaseSessionOptions, t, s::ReleaseSessionOptions);
    bind(f.GetTensorData, t, s::GetTensorData);
    bind(f.GetTensorElementTypeAndShapeDataReference, t, s::GetTensorElementTypeAndShapeDataReference);
}

}  // namespace

kavo::Result<OrtFunctions> load_ort_library(const std::string& path) {
    // The handle is never closed: sessions and the environment live until exit.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW resolves the library's symbols at once, so a missing dependency fails here and not
    // in a later call.
    if (!handle)
        return kavo::fail(fmt::format("ONNX Runtime library could not be loaded from {}: {}", path, last_dl_error()));
    // Drops any older message, so that the text reported below belongs to this dlsym.
    dlerror();
    auto get_base = reinterpret_cast<OrtGetApiBaseFn>(dlsym(handle, "OrtGetApiBase"));
    if (!get_base)
        return kavo::fail(fmt::format("ONNX Runtime library {} has no OrtGetApiBase: {}", path, last_dl_error()));
    const OrtApiBase* base = get_base();
    // Read before the table is asked for, so that a refusal can name the release found.
    std::string version = (base && base->GetVersionString) ? base->GetVersionString() : "unknown";
    const void* const* table = (base && base->GetApi) ? base->GetApi(ort_slot::API_VERSION) : nullptr;
    if (!table)
        return kavo::fail(fmt::format(
            "ONNX Runtime library {} (version {}) does not offer C API version {}; release 1.24 or newer is needed",
            path, version, ort_slot::API_VERSION));
    OrtFunctions f;
    bind_all(f, table);
    f.library_path = path;
    f.version = std::move(version);
    // Needed only once, so it stays a local and not a table field.
    OrtGetBuildInfoStringFn build_info = nullptr;
    bind(build_info, table, ort_slot::GetBuildInfoString);
    const char* info = build_info ? build_info() : nullptr;
    f.build_info = info ? info : "";
    return f;
}

void use_ort_library(std::optional<std::string> path) {
    Chosen& c = chosen();
    kavo::MutexLock lock(c.mu);
    // No path and an empty path are stored alike, as "", which ort_functions() reads as the
    // default name.
    c.path = std::move(path).value_or("");
}

kavo::Result<const OrtFunctions*> ort_functions() {
    static std::once_flag once;
    static kavo::Result<OrtFunctions> loaded = kavo::fail("ONNX Runtime library not loaded");
    std::call_once(once, [] {
        std::string path;
        {
            Chosen& c = chosen();
            kavo::MutexLock lock(c.mu);
            // Copied out so that the lock is not held while the library loads.
            path = c.path.empty() ? std::string(DEFAULT_ORT_LIBRARY) : c.path;
        }
        loaded = load_ort_library(path);
    });
    if (!loaded) return kavo::fail(loaded.error());
    // Points into the static, so callers share one table and must not free it.
    return &*loaded;
}

}  // namespace kavo::ml::ort
