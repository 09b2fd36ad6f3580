#pragma once
// A small C++ face over the ONNX Runtime C API: one move-only owner per handle
// type, copyable views of borrowed handles, one funnel from OrtStatus* that
// keeps the runtime's code beside its message, and the few operations the
// embedder and the reranker need. Nothing here throws.
//
// The library is looked for where something is made from nothing: the
// environment (ort_env.hpp), session options and input tensors. An owner or a
// view can only exist after that succeeded, so everything handed one uses the
// loaded table without asking again.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "kavo_embedder_lib/ml/ort_api.hpp"
#include "kavo_embedder_lib/ml/ort_library.hpp"

namespace kavo_embedder_lib::ml::ort {

// The table; only valid once ort_functions() has succeeded.
const OrtFunctions& loaded_functions() noexcept;

// A failure of the binding. One the runtime reported keeps the runtime's error
// code; the binding's own checks (and a library that did not load) have none.
// It is a kavo::Error, so a caller that only passes errors on needs nothing
// new: the code stays behind when it becomes a plain kavo::Error.
class Error : public kavo::Error {
public:
    explicit Error(kavo::Error error) : kavo::Error(std::move(error)) {}
    Error(OrtErrorCode code, std::string message) : kavo::Error(std::move(message)), code_(code) {}

    std::optional<OrtErrorCode> code() const noexcept { return code_; }

private:
    std::optional<OrtErrorCode> code_;
};

template <typename T>
using Result = kavo::Result<T, Error>;
using Status = Result<void>;

// Turns a status into a value, always releasing it. Null means success.
Status check(OrtStatus* status);

// The Release function of each owned handle type.
template <typename T>
struct Releaser;
template <> struct Releaser<OrtSession> { static constexpr auto fn = &OrtFunctions::ReleaseSession; };
template <> struct Releaser<OrtSessionOptions> { static constexpr auto fn = &OrtFunctions::ReleaseSessionOptions; };
template <> struct Releaser<OrtValue> { static constexpr auto fn = &OrtFunctions::ReleaseValue; };
template <> struct Releaser<OrtMemoryInfo> { static constexpr auto fn = &OrtFunctions::ReleaseMemoryInfo; };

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
        if (p_) (loaded_functions().*Releaser<T>::fn)(std::exchange(p_, nullptr));
    }

private:
    T* p_ = nullptr;
};

// A borrowed handle: copied freely and never released. Made from an owner (an
// owner converts to its view) or, for the environment, by ort_environment();
// valid while the handle's owner lives.
template <typename T>
class View {
public:
    explicit View(T* p) noexcept : p_(p) {}
    View(const Owned<T>& owner) noexcept : p_(owner.get()) {}  // implicit on purpose

    T* get() const noexcept { return p_; }

private:
    T* p_;
};

using Session = Owned<OrtSession>;
using SessionOptions = Owned<OrtSessionOptions>;
using Value = Owned<OrtValue>;
using MemoryInfo = Owned<OrtMemoryInfo>;
using SessionView = View<OrtSession>;
using EnvView = View<OrtEnv>;  // the process environment is never released (ort_env.hpp)

// Session options with the runtime's defaults.
Result<SessionOptions> create_session_options();
Status set_intra_op_threads(SessionOptions& options, int threads);
// The session runs on the environment's shared pool instead of one of its own.
Status use_shared_threads(SessionOptions& options);
Result<Session> create_session(EnvView env, const std::string& model_path, const SessionOptions& options);
// One config entry ("session.*" keys). The runtime accepts any key here.
Status add_config_entry(SessionOptions& options, const char* key, const char* value);
// The session writes its optimised graph to this path while it is created.
Status set_optimized_model_path(SessionOptions& options, const std::string& path);
Status set_log_severity(SessionOptions& options, OrtLoggingLevel level);

// Declared names, in the graph's order.
Result<std::vector<std::string>> input_names(SessionView session);
Result<std::vector<std::string>> output_names(SessionView session);

// An int64 tensor over the caller's buffer: no copy, so the buffer must outlive
// the value and stay unchanged until it is released.
Result<Value> int64_tensor(std::span<std::int64_t> data, std::span<const std::int64_t> shape);

// One named input of a run.
struct NamedInput {
    const char* name;
    const OrtValue* value;
};

// Runs the session and returns the requested outputs in the order asked.
Result<std::vector<Value>> run(SessionView session, std::span<const NamedInput> inputs,
                               std::span<const char* const> output_names);

// A borrowed view of a float32 output, valid while the value lives.
struct FloatTensorView {
    const float* data = nullptr;
    std::vector<std::int64_t> shape;
    std::size_t element_count = 0;
};
// Error when the value is not a float32 tensor.
Result<FloatTensorView> read_float_tensor(const Value& value);

}  // namespace kavo_embedder_lib::ml::ort
