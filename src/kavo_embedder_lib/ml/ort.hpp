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

namespace kavo::ml::ort {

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

// Turns a status into a value, always releasing it (ReleaseStatus), with the
// code and message from GetErrorCode and GetErrorMessage. Null means success.
Status check(OrtStatus* status);

// The Release function of each owned handle type.
template <typename T>
struct Releaser;
// clang-format off
template <> struct Releaser<OrtSession> { static constexpr auto fn = &OrtFunctions::ReleaseSession; };
template <> struct Releaser<OrtSessionOptions> { static constexpr auto fn = &OrtFunctions::ReleaseSessionOptions; };
template <> struct Releaser<OrtValue> { static constexpr auto fn = &OrtFunctions::ReleaseValue; };
template <> struct Releaser<OrtMemoryInfo> { static constexpr auto fn = &OrtFunctions::ReleaseMemoryInfo; };
// clang-format on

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

// Each wrapper below names the OrtApi function it calls (ort_api.hpp gives the
// slots).

// Session options with the runtime's defaults. Wraps CreateSessionOptions.
Result<SessionOptions> create_session_options();

// Session options set in one expression: each step runs only while every step
// before it succeeded, and finish() gives the options or the first failure.
class SessionOptionsBuilder {
public:
    // From the runtime's defaults, or from options made (or failed) elsewhere.
    SessionOptionsBuilder() : SessionOptionsBuilder(create_session_options()) {}
    explicit SessionOptionsBuilder(Result<SessionOptions> start) : options_(std::move(start)) {}

    // Threads of the session's own. Wraps SetIntraOpNumThreads.
    SessionOptionsBuilder& intra_op_threads(int threads);
    // The session runs on the environment's shared pool instead of threads of
    // its own. Wraps DisablePerSessionThreads.
    SessionOptionsBuilder& shared_threads();
    // One config entry (ort_config keys); the runtime accepts any key here.
    // Wraps AddSessionConfigEntry.
    SessionOptionsBuilder& config_entry(const char* key, const char* value);
    // The session writes its optimised graph to this path while it is created.
    // Wraps SetOptimizedModelFilePath.
    SessionOptionsBuilder& optimized_model_path(const std::string& path);
    // Wraps SetSessionLogSeverityLevel.
    SessionOptionsBuilder& log_severity(OrtLoggingLevel level);

    // Hands the options over; the builder is spent.
    Result<SessionOptions> finish() { return std::move(options_); }

private:
    // Runs one step on the options while there are options (no failure yet).
    template <typename Step>
    SessionOptionsBuilder& then(Step step);

    Result<SessionOptions> options_;
};

// Wraps CreateSession.
Result<Session> create_session(EnvView env, const std::string& model_path, const SessionOptions& options);

// Declared names, in the graph's order. Wrap SessionGetInputCount and
// SessionGetInputName (SessionGetOutputCount and SessionGetOutputName), the
// names freed with AllocatorFree.
Result<std::vector<std::string>> input_names(SessionView session);
Result<std::vector<std::string>> output_names(SessionView session);

// An int64 tensor over the caller's buffer: no copy, so the buffer must outlive
// the value and stay unchanged until it is released. Wraps
// CreateTensorWithDataAsOrtValue (the memory description from
// CreateCpuMemoryInfo, made once).
Result<Value> int64_tensor(std::span<std::int64_t> data, std::span<const std::int64_t> shape);

// One named input of a run.
struct NamedInput {
    const char* name;
    const OrtValue* value;
};

// Runs the session and returns the requested outputs in the order asked.
// Wraps Run.
Result<std::vector<Value>> run(SessionView session, std::span<const NamedInput> inputs,
                               std::span<const char* const> output_names);

// A borrowed view of a float32 output, valid while the value lives.
struct FloatTensorView {
    const float* data = nullptr;
    std::vector<std::int64_t> shape;
    std::size_t element_count = 0;
};
// Error when the value is not a float32 tensor. Wraps
// GetTensorElementTypeAndShapeDataReference and GetTensorData.
Result<FloatTensorView> read_float_tensor(const Value& value);

}  // namespace kavo::ml::ort
