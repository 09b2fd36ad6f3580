#pragma once
// A small C++ face over the ONNX Runtime C API: one move-only owner per handle
// type, one funnel from OrtStatus* to kavo::Error, and the few operations the
// embedder and the reranker need. Nothing here throws.
//
// Every function that needs the library returns an error when it could not be
// loaded (see ort_library.hpp), so callers never touch a missing table.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "kavo_embedder_lib/ml/ort_api.hpp"
#include "kavo_embedder_lib/ml/ort_library.hpp"

namespace kavo_embedder_lib::ml::ort {

// The table; only valid once ort_functions() has succeeded (an owner can only
// hold a handle after that, so releasing through it is always safe).
const OrtFunctions& loaded_functions() noexcept;

// Turns a status into a value, always releasing it. Null means success.
kavo::Status check(OrtStatus* status);

template <typename T>
struct Releaser;
template <> struct Releaser<OrtEnv> { static void release(OrtEnv* p) { loaded_functions().ReleaseEnv(p); } };
template <> struct Releaser<OrtSession> { static void release(OrtSession* p) { loaded_functions().ReleaseSession(p); } };
template <> struct Releaser<OrtSessionOptions> {
    static void release(OrtSessionOptions* p) { loaded_functions().ReleaseSessionOptions(p); }
};
template <> struct Releaser<OrtValue> { static void release(OrtValue* p) { loaded_functions().ReleaseValue(p); } };
template <> struct Releaser<OrtMemoryInfo> {
    static void release(OrtMemoryInfo* p) { loaded_functions().ReleaseMemoryInfo(p); }
};

// Sole owner of one ORT handle; releases it with the matching Release function.
template <typename T>
class Owned {
public:
    Owned() = default;
    explicit Owned(T* p) noexcept : p_(p) {}
    Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Owned& operator=(Owned&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    T* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset() noexcept {
        if (p_) Releaser<T>::release(std::exchange(p_, nullptr));
    }

private:
    T* p_ = nullptr;
};

using Env = Owned<OrtEnv>;
using Session = Owned<OrtSession>;
using SessionOptions = Owned<OrtSessionOptions>;
using Value = Owned<OrtValue>;
using MemoryInfo = Owned<OrtMemoryInfo>;

// Session options with the runtime's defaults.
kavo::Result<SessionOptions> create_session_options();
kavo::Status set_intra_op_threads(SessionOptions& options, int threads);
kavo::Result<Session> create_session(const OrtEnv& env, const std::string& model_path, const SessionOptions& options);

// Declared names, in the graph's order.
kavo::Result<std::vector<std::string>> input_names(const Session& session);
kavo::Result<std::vector<std::string>> output_names(const Session& session);

// An int64 tensor over the caller's buffer: no copy, so the buffer must outlive
// the value and stay unchanged until it is released.
kavo::Result<Value> int64_tensor(std::span<std::int64_t> data, std::span<const std::int64_t> shape);

// One named input of a run.
struct NamedInput {
    const char* name;
    const OrtValue* value;
};

// Runs the session and returns the requested outputs in the order asked.
kavo::Result<std::vector<Value>> run(const Session& session, std::span<const NamedInput> inputs,
                                     std::span<const char* const> output_names);

// A borrowed view of a float32 output, valid while the value lives.
struct FloatTensorView {
    const float* data = nullptr;
    std::vector<std::int64_t> shape;
    std::size_t element_count = 0;
};
// Error when the value is not a float32 tensor.
kavo::Result<FloatTensorView> read_float_tensor(const Value& value);

}  // namespace kavo_embedder_lib::ml::ort
