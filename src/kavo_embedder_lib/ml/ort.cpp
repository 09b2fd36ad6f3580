/*
 * Wraps the C functions of ONNX Runtime in owning types and results. Every status that reports
 * success or failure goes through check(), which turns it into an Error and releases it, and each
 * raw handle is put into an owner right after the call that made it. Functions that start without
 * a handle reach the runtime through library(), which can report a failed load; those given a
 * session, an environment or a value use loaded_functions(), since such an object proves that the
 * load succeeded.
 */
#include "kavo_embedder_lib/ml/ort.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace kavo::ml::ort {

const OrtFunctions& loaded_functions() noexcept {
    // Owners and views only exist after a successful load, so this never sees an error.
    return **ort_functions();
}

namespace {

// Failures as this binding returns them. Spelled out so that a runtime error
// passed on keeps its code (a kavo::Error does not convert to one silently).
std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
// For failures found by this code, which have no runtime error code to carry.
std::unexpected<Error> fail(std::string message) { return fail(Error(kavo::Error(std::move(message)))); }

}  // namespace

// Takes over the status; null means success. The message belongs to the status, so it is copied
// into the Error before the release.
Status check(OrtStatus* status) {
    if (!status) return {};
    const OrtFunctions& f = loaded_functions();
    const char* msg = f.GetErrorMessage(status);
    Error err(f.GetErrorCode(status), msg ? std::string(msg) : std::string("ONNX Runtime error"));
    f.ReleaseStatus(status);
    return fail(std::move(err));
}

namespace {

// The library, for the functions that make something from nothing; the same
// error on every call when it could not be loaded.
Result<const OrtFunctions*> library() {
    // A copy of the result, so moving the error out of it leaves later calls their own.
    auto f = ort_functions();
    if (!f) return fail(Error(std::move(f.error())));
    return *f;
}

// Hands a runtime-allocated string back to the allocator it came from.
struct AllocatorFree {
    OrtAllocator* allocator;
    void operator()(char* p) const noexcept {
        const OrtFunctions& f = loaded_functions();
        // A failed free returns a status that has to be released in its turn.
        f.ReleaseStatus(f.AllocatorFree(allocator, p));  // a failed free has no one to tell
    }
};
// Freed when the owner goes, also when an error or an exception cuts the caller short.
using AllocatedString = std::unique_ptr<char, AllocatorFree>;

// The default CPU allocator; owned by the runtime, never released.
Result<OrtAllocator*> default_allocator(const OrtFunctions& f) {
    OrtAllocator* alloc = nullptr;
    if (auto st = check(f.GetAllocatorWithDefaultOptions(&alloc)); !st) return fail(std::move(st.error()));
    return alloc;
}

// Serves inputs and outputs alike; the caller picks the pair of functions. The names come back in
// the runtime's index order, and one failure discards those already read.
Result<std::vector<std::string>> names(SessionView session, OrtSessionGetCountFn count_fn,
                                       OrtSessionGetNameFn name_fn) {
    auto alloc = default_allocator(loaded_functions());
    if (!alloc) return fail(std::move(alloc.error()));
    std::size_t n = 0;
    if (auto st = check(count_fn(session.get(), &n)); !st) return fail(std::move(st.error()));
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        char* raw = nullptr;
        if (auto st = check(name_fn(session.get(), i, *alloc, &raw)); !st) return fail(std::move(st.error()));
        // Owned before it is copied, so the runtime's string is freed even if growing the vector
        // throws. A null name becomes an empty one.
        const AllocatedString name(raw, AllocatorFree{*alloc});
        out.emplace_back(name ? name.get() : "");
    }
    return out;
}

// One CPU memory description, kept for the life of the process.
Result<const OrtMemoryInfo*> cpu_memory_info() {
    // Threads arriving together wait for the first to finish. A failure is kept like a success and
    // not tried again, so every later call returns the same error.
    static std::once_flag once;
    static Result<MemoryInfo> info = fail("no memory info");
    std::call_once(once, [] {
        auto f = library();
        if (!f) {
            info = fail(std::move(f.error()));
            return;
        }
        OrtMemoryInfo* raw = nullptr;
        auto st = check((*f)->CreateCpuMemoryInfo(ORT_ARENA_ALLOCATOR, ORT_MEM_TYPE_DEFAULT, &raw));
        if (!st)
            info = fail(std::move(st.error()));
        else
            info = MemoryInfo(raw);
    });
    // Copied, not moved: info is shared, and a move would leave the next caller an empty error.
    if (!info) return fail(info.error());
    // Borrowed from the static owner; the caller must not release it.
    return info->get();
}

}  // namespace

// Nothing made by the runtime is needed beforehand, so a library that cannot be loaded shows up
// here as an ordinary error.
Result<SessionOptions> create_session_options() {
    auto f = library();
    if (!f) return fail(std::move(f.error()));
    OrtSessionOptions* raw = nullptr;
    if (auto st = check((*f)->CreateSessionOptions(&raw)); !st) return fail(std::move(st.error()));
    return SessionOptions(raw);
}

// Runs one setting, unless an earlier one failed. The first error replaces the options and stays:
// if intra_op_threads() fails, a config_entry() after it does nothing and the caller sees the
// thread error.
template <typename Step>
SessionOptionsBuilder& SessionOptionsBuilder::then(Step step) {
    if (!options_) return *this;
    if (Status st = check(step(loaded_functions(), options_->get())); !st) options_ = fail(std::move(st.error()));
    return *this;
}

SessionOptionsBuilder& SessionOptionsBuilder::intra_op_threads(int threads) {
    // Capturing by reference is fine here and below, as then() calls the step before it returns.
    return then([&](const OrtFunctions& f, OrtSessionOptions* o) { return f.SetIntraOpNumThreads(o, threads); });
}

SessionOptionsBuilder& SessionOptionsBuilder::shared_threads() {
    return then([](const OrtFunctions& f, OrtSessionOptions* o) { return f.DisablePerSessionThreads(o); });
}

SessionOptionsBuilder& SessionOptionsBuilder::config_entry(const char* key, const char* value) {
    return then([&](const OrtFunctions& f, OrtSessionOptions* o) { return f.AddSessionConfigEntry(o, key, value); });
}

SessionOptionsBuilder& SessionOptionsBuilder::optimized_model_path(const std::string& path) {
    return then(
        [&](const OrtFunctions& f, OrtSessionOptions* o) { return f.SetOptimizedModelFilePath(o, path.c_str()); });
}

SessionOptionsBuilder& SessionOptionsBuilder::log_severity(OrtLoggingLevel level) {
    return then([&](const OrtFunctions& f, OrtSessionOptions* o) {
        return f.SetSessionLogSeverityLevel(o, static_cast<int>(level));
    });
}

Result<Session> create_session(EnvView env, const std::string& model_path, const SessionOptions& options) {
    OrtSession* raw = nullptr;
    if (auto st = check(loaded_functions().CreateSession(env.get(), model_path.c_str(), options.get(), &raw)); !st)
        return fail(std::move(st.error()));
    return Session(raw);
}

Result<std::vector<std::string>> input_names(SessionView session) {
    const OrtFunctions& f = loaded_functions();
    return names(session, f.SessionGetInputCount, f.SessionGetInputName);
}

Result<std::vector<std::string>> output_names(SessionView session) {
    const OrtFunctions& f = loaded_functions();
    return names(session, f.SessionGetOutputCount, f.SessionGetOutputName);
}

// The tensor uses the caller's buffer and does not copy it, so data must outlive the returned
// Value and stay in place.
Result<Value> int64_tensor(std::span<std::int64_t> data, std::span<const std::int64_t> shape) {
    auto mem = cpu_memory_info();
    if (!mem) return fail(std::move(mem.error()));
    OrtValue* raw = nullptr;
    // The runtime wants a non-null pointer even for an empty buffer.
    static std::int64_t empty_cell = 0;
    void* buf = data.empty() ? static_cast<void*>(&empty_cell) : static_cast<void*>(data.data());
    if (auto st = check(loaded_functions().CreateTensorWithDataAsOrtValue(*mem, buf, data.size_bytes(), shape.data(),
                                                                          shape.size(), ORT_ELEMENT_INT64, &raw));
        !st)
        return fail(std::move(st.error()));
    return Value(raw);
}

// Returns the outputs in the order of output_names. The inputs are split into two arrays, where
// the same index means the same input.
Result<std::vector<Value>> run(SessionView session, std::span<const NamedInput> inputs,
                               std::span<const char* const> output_names) {
    std::vector<const char*> in_names;
    std::vector<const OrtValue*> in_values;
    in_names.reserve(inputs.size());
    in_values.reserve(inputs.size());
    for (const auto& in : inputs) {
        in_names.push_back(in.name);
        in_values.push_back(in.value);
    }
    // Null entries tell the runtime to allocate the outputs itself.
    std::vector<OrtValue*> raw(output_names.size(), nullptr);
    // The status is kept and looked at only after the outputs have owners.
    auto st = check(loaded_functions().Run(session.get(), nullptr, in_names.data(), in_values.data(), in_values.size(),
                                           output_names.data(), output_names.size(), raw.data()));
    std::vector<Value> out;
    out.reserve(raw.size());
    for (OrtValue* v : raw) out.emplace_back(v);  // owned even on failure, so nothing leaks
    if (!st) return fail(std::move(st.error()));
    return out;
}

// The view's data points into the tensor and is valid only while value lives; the shape is a copy.
// Other element types are refused, not converted.
Result<FloatTensorView> read_float_tensor(const Value& value) {
    if (!value) return fail("output value is missing");
    const OrtFunctions& f = loaded_functions();
    OrtTensorElementType type = ORT_ELEMENT_UNDEFINED;
    const std::int64_t* dims = nullptr;
    std::size_t rank = 0;
    if (auto st = check(f.GetTensorElementTypeAndShapeDataReference(value.get(), &type, &dims, &rank)); !st)
        return fail(std::move(st.error()));
    if (type != ORT_ELEMENT_FLOAT)
        return fail(fmt::format("tensor element type is {}, not float32", static_cast<int>(type)));
    FloatTensorView view;
    view.shape.assign(dims, dims + rank);
    // Starting from 1 gives a scalar, which has no dimensions, one element. Shape {2, 3, 4} gives
    // 24, and a zero anywhere gives 0.
    std::size_t count = 1;
    for (std::int64_t d : view.shape) {
        // Checked before the cast, which would turn -1 into a huge count.
        if (d < 0) return fail("tensor has a negative dimension");
        count *= static_cast<std::size_t>(d);
    }
    view.element_count = count;
    const void* data = nullptr;
    if (auto st = check(f.GetTensorData(value.get(), &data)); !st) return fail(std::move(st.error()));
    view.data = static_cast<const float*>(data);
    // A null pointer is accepted for a tensor without elements, as there is nothing to read.
    if (!view.data && count != 0) return fail("tensor has no data");
    return view;
}

}  // namespace kavo::ml::ort
