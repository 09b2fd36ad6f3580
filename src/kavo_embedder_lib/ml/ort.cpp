#include "kavo_embedder_lib/ml/ort.hpp"

#include <fmt/format.h>

#include <mutex>

namespace kavo_embedder_lib::ml::ort {

const OrtFunctions& loaded_functions() noexcept {
    // Owners only exist after a successful load, so this never sees an error.
    return **ort_functions();
}

kavo::Status check(OrtStatus* status) {
    if (!status) return {};
    const OrtFunctions& f = loaded_functions();
    const char* msg = f.GetErrorMessage(status);
    kavo::Error err(msg ? std::string(msg) : std::string("ONNX Runtime error"));
    f.ReleaseStatus(status);
    return kavo::fail(std::move(err));
}

namespace {

kavo::Result<const OrtFunctions*> api() { return ort_functions(); }

// The default CPU allocator; owned by the runtime, never released.
kavo::Result<OrtAllocator*> default_allocator(const OrtFunctions& f) {
    OrtAllocator* alloc = nullptr;
    if (auto st = check(f.GetAllocatorWithDefaultOptions(&alloc)); !st) return kavo::fail(st.error());
    return alloc;
}

kavo::Result<std::vector<std::string>> names(const Session& session, OrtSessionGetCountFn count_fn,
                                             OrtSessionGetNameFn name_fn) {
    auto fr = api();
    if (!fr) return kavo::fail(fr.error());
    const OrtFunctions& f = **fr;
    auto alloc = default_allocator(f);
    if (!alloc) return kavo::fail(alloc.error());
    std::size_t n = 0;
    if (auto st = check(count_fn(session.get(), &n)); !st) return kavo::fail(st.error());
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        char* name = nullptr;
        if (auto st = check(name_fn(session.get(), i, *alloc, &name)); !st) return kavo::fail(st.error());
        out.emplace_back(name ? name : "");
        if (name) (void)check(f.AllocatorFree(*alloc, name));
    }
    return out;
}

// One CPU memory description, kept for the life of the process.
kavo::Result<const OrtMemoryInfo*> cpu_memory_info() {
    static std::once_flag once;
    static kavo::Result<MemoryInfo> info = kavo::fail("no memory info");
    std::call_once(once, [] {
        auto fr = api();
        if (!fr) {
            info = kavo::fail(fr.error());
            return;
        }
        OrtMemoryInfo* raw = nullptr;
        auto st = check((*fr)->CreateCpuMemoryInfo(ORT_ARENA_ALLOCATOR, ORT_MEM_TYPE_DEFAULT, &raw));
        if (!st) info = kavo::fail(st.error());
        else info = MemoryInfo(raw);
    });
    if (!info) return kavo::fail(info.error());
    return info->get();
}

}  // namespace

kavo::Result<SessionOptions> create_session_options() {
    auto fr = api();
    if (!fr) return kavo::fail(fr.error());
    OrtSessionOptions* raw = nullptr;
    if (auto st = check((*fr)->CreateSessionOptions(&raw)); !st) return kavo::fail(st.error());
    return SessionOptions(raw);
}

kavo::Status set_intra_op_threads(SessionOptions& options, int threads) {
    return check(loaded_functions().SetIntraOpNumThreads(options.get(), threads));
}

kavo::Result<Session> create_session(const OrtEnv& env, const std::string& model_path,
                                     const SessionOptions& options) {
    auto fr = api();
    if (!fr) return kavo::fail(fr.error());
    OrtSession* raw = nullptr;
    if (auto st = check((*fr)->CreateSession(&env, model_path.c_str(), options.get(), &raw)); !st)
        return kavo::fail(st.error());
    return Session(raw);
}

kavo::Result<std::vector<std::string>> input_names(const Session& session) {
    auto fr = api();
    if (!fr) return kavo::fail(fr.error());
    return names(session, (*fr)->SessionGetInputCount, (*fr)->SessionGetInputName);
}

kavo::Result<std::vector<std::string>> output_names(const Session& session) {
    auto fr = api();
    if (!fr) return kavo::fail(fr.error());
    return names(session, (*fr)->SessionGetOutputCount, (*fr)->SessionGetOutputName);
}

kavo::Result<Value> int64_tensor(std::span<std::int64_t> data, std::span<const std::int64_t> shape) {
    auto fr = api();
    if (!fr) return kavo::fail(fr.error());
    auto mem = cpu_memory_info();
    if (!mem) return kavo::fail(mem.error());
    OrtValue* raw = nullptr;
    // The runtime wants a non-null pointer even for an empty buffer.
    static std::int64_t empty_cell = 0;
    void* buf = data.empty() ? static_cast<void*>(&empty_cell) : static_cast<void*>(data.data());
    if (auto st = check((*fr)->CreateTensorWithDataAsOrtValue(*mem, buf, data.size_bytes(), shape.data(),
                                                              shape.size(), ORT_ELEMENT_INT64, &raw));
        !st)
        return kavo::fail(st.error());
    return Value(raw);
}

kavo::Result<std::vector<Value>> run(const Session& session, std::span<const NamedInput> inputs,
                                     std::span<const char* const> output_names) {
    auto fr = api();
    if (!fr) return kavo::fail(fr.error());
    std::vector<const char*> in_names;
    std::vector<const OrtValue*> in_values;
    in_names.reserve(inputs.size());
    in_values.reserve(inputs.size());
    for (const auto& in : inputs) {
        in_names.push_back(in.name);
        in_values.push_back(in.value);
    }
    std::vector<OrtValue*> raw(output_names.size(), nullptr);
    auto st = check((*fr)->Run(session.get(), nullptr, in_names.data(), in_values.data(), in_values.size(),
                               output_names.data(), output_names.size(), raw.data()));
    std::vector<Value> out;
    out.reserve(raw.size());
    for (OrtValue* v : raw) out.emplace_back(v);  // owned even on failure, so nothing leaks
    if (!st) return kavo::fail(st.error());
    return out;
}

kavo::Result<FloatTensorView> read_float_tensor(const Value& value) {
    auto fr = api();
    if (!fr) return kavo::fail(fr.error());
    if (!value) return kavo::fail("output value is missing");
    OrtTensorElementType type = ORT_ELEMENT_UNDEFINED;
    const std::int64_t* dims = nullptr;
    std::size_t rank = 0;
    if (auto st = check((*fr)->GetTensorElementTypeAndShapeDataReference(value.get(), &type, &dims, &rank)); !st)
        return kavo::fail(st.error());
    if (type != ORT_ELEMENT_FLOAT)
        return kavo::fail(fmt::format("tensor element type is {}, not float32", static_cast<int>(type)));
    FloatTensorView view;
    view.shape.assign(dims, dims + rank);
    std::size_t count = 1;
    for (std::int64_t d : view.shape) {
        if (d < 0) return kavo::fail("tensor has a negative dimension");
        count *= static_cast<std::size_t>(d);
    }
    view.element_count = count;
    const void* data = nullptr;
    if (auto st = check((*fr)->GetTensorData(value.get(), &data)); !st) return kavo::fail(st.error());
    view.data = static_cast<const float*>(data);
    if (!view.data && count != 0) return kavo::fail("tensor has no data");
    return view;
}

}  // namespace kavo_embedder_lib::ml::ort
