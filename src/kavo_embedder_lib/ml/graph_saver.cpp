#include "kavo_embedder_lib/ml/graph_saver.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/os/child_process.hpp"
#include "common/os_error.hpp"
#include "kavo_embedder_lib/ml/ort.hpp"
#include "kavo_embedder_lib/ml/ort_env.hpp"
#include "kavo_embedder_lib/ml/session_options.hpp"

namespace kavo::ml {

namespace {

constexpr const char* SAVER_NAME = "kavo_embedderd_graph_saver";
// Enough of the child's error output for a log line.
constexpr std::size_t MAX_ERROR_TEXT = 4096;

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// The options of the session that writes the graph: those that run it, and
// where to save it.
ort::Result<ort::SessionOptions> saving_options(const GraphSaveRequest& r) {
    namespace key = ort_config;
    return ort::SessionOptionsBuilder(make_session_options(r.session))
        .config_entry(key::SAVE_MODEL_FORMAT, "ONNX")
        .config_entry(key::OPTIMIZED_MODEL_EXTERNAL_INITIALIZERS_FILE_NAME, r.data_file.c_str())
        .config_entry(key::SAVE_EXTERNAL_PREPACKED_CONSTANT_INITIALIZERS,
                      r.session.prepacking && r.save_repacked ? "1" : "0")
        .optimized_model_path(r.save_path)
        // The runtime warns that a graph optimised at the highest level may
        // suit only this CPU; the cache keys its graphs by CPU for that reason.
        .log_severity(ORT_LOG_ERROR)
        .finish();
}

// The saver's arguments for a request, and the request from them again; the
// two stand together so that they keep one order.
std::vector<std::string> saver_arguments(const std::string& saver, const GraphSaveRequest& r) {
    return {saver,
            r.model_path,
            r.save_path,
            r.data_file,
            std::to_string(r.session.intra_op_threads),
            r.session.prepacking ? "1" : "0",
            r.save_repacked ? "1" : "0",
            r.runtime_library};
}

constexpr int SAVER_ARGC = 8;

GraphSaveRequest request_from_arguments(char** argv) {
    SessionSettings session;
    session.intra_op_threads = std::atoi(argv[4]);
    session.shared_threads = false;
    session.prepacking = std::string_view(argv[5]) == "1";
    return GraphSaveRequest{.model_path = argv[1],
                            .save_path = argv[2],
                            .data_file = argv[3],
                            .session = std::move(session),
                            .save_repacked = std::string_view(argv[6]) == "1",
                            .runtime_library = argv[7]};
}

// Every float output of one run on a batch of rows x width tokens (ids, a
// full mask and zero type ids, whatever the graph's inputs are called).
kavo::Result<std::vector<std::vector<float>>> run_probe(ort::SessionView session, std::int64_t rows,
                                                        std::int64_t width) {
    auto inputs = ort::input_names(session);
    if (!inputs) return kavo::fail(std::move(inputs.error()));
    auto outputs = ort::output_names(session);
    if (!outputs) return kavo::fail(std::move(outputs.error()));
    const auto n = static_cast<std::size_t>(rows * width);
    std::vector<std::vector<std::int64_t>> buffers;
    std::vector<ort::Value> values;
    std::vector<ort::NamedInput> named;
    const std::int64_t shape[2] = {rows, width};
    for (const auto& name : *inputs) {
        std::vector<std::int64_t> data(n, name.find("mask") != std::string::npos ? 1 : 0);
        if (name.find("ids") != std::string::npos && name.find("type") == std::string::npos)
            for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::int64_t>(1 + i % 3);
        buffers.push_back(std::move(data));
    }
    for (std::size_t i = 0; i < inputs->size(); ++i) {
        auto v = ort::int64_tensor(buffers[i], shape);
        if (!v) return kavo::fail(std::move(v.error()));
        values.push_back(std::move(*v));
    }
    for (std::size_t i = 0; i < inputs->size(); ++i) named.push_back({(*inputs)[i].c_str(), values[i].get()});
    std::vector<const char*> wanted;
    for (const auto& o : *outputs) wanted.push_back(o.c_str());
    auto got = ort::run(session, named, wanted);
    if (!got) return kavo::fail(std::move(got.error()));
    std::vector<std::vector<float>> out;
    for (const auto& value : *got) {
        auto view = ort::read_float_tensor(value);
        if (view) out.emplace_back(view->data, view->data + view->element_count);
    }
    return out;
}

// The saved graph must give the model file's results bit for bit: a graph the
// runtime saved wrongly (it has been seen to misalign repacked weights) fails
// here, or crashes this process, and is never used.
kavo::Status check_saved_graph(ort::EnvView env, const GraphSaveRequest& r) {
    auto options = make_session_options(r.session);
    if (!options) return kavo::fail(std::move(options.error()));
    auto plain = ort::create_session(env, r.model_path, *options);
    if (!plain) return kavo::fail(std::move(plain.error()));
    auto saved = ort::create_session(env, r.save_path, *options);
    if (!saved) return kavo::fail(std::move(saved.error()));
    for (const auto& [rows, width] : {std::pair<std::int64_t, std::int64_t>{1, 1}, {2, 7}, {3, 33}}) {
        auto want = run_probe(*plain, rows, width);
        if (!want) return kavo::fail(std::move(want.error()));
        auto got = run_probe(*saved, rows, width);
        if (!got) return kavo::fail(std::move(got.error()));
        const auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
            return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
        };
        if (want->size() != got->size() || !std::equal(want->begin(), want->end(), got->begin(), same))
            return kavo::fail(
                fmt::format("the saved graph's results differ from the model file's ({} x {} tokens)", rows, width));
    }
    return {};
}

}  // namespace

namespace {

std::string seconds_text(std::chrono::milliseconds d) {
    return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

SaverResult save_graph_in_child(const std::string& saver, const GraphSaveRequest& request,
                                std::chrono::milliseconds limit) {
    if (saver.empty()) return {SaverEnd::Failed, "no graph saver to run"};
    // A group of its own, so that the saver and anything it starts can be
    // stopped together.
    auto arguments = saver_arguments(saver, request);
    arguments.erase(arguments.begin());  // the program's own name is argv[0]
    auto child =
        kavo::os::ChildProcess::spawn(saver, arguments, {.null_stdin_stdout = true, .own_process_group = true});
    if (!child) {
        const auto& e = child.error();
        if (e.making_pipe) return {SaverEnd::Failed, fmt::format("Cannot make a pipe: {}", kavo::os_error_text(e.err))};
        return {SaverEnd::Failed, fmt::format("Cannot run {}: {}", saver, kavo::os_error_text(e.err))};
    }
    std::string errors;
    const bool ended = child->wait_until_ended(std::chrono::steady_clock::now() + limit, errors, MAX_ERROR_TEXT);
    child->signal_group(SIGKILL);
    // A saver stuck in an uninterruptible write dies only when the write
    // returns: start-up waits a few seconds at most for it.
    const auto status = child->reap_within(std::chrono::seconds(5));
    child->read_stderr(errors, MAX_ERROR_TEXT);
    if (!ended)
        return {SaverEnd::TimedOut,
                fmt::format("the graph saver did not finish within {} and was stopped", seconds_text(limit))};
    if (status && status->success()) return {SaverEnd::Saved, {}};
    errors = trimmed(std::move(errors));
    const std::string how = !status          ? std::string("an unknown status")
                            : status->code() ? fmt::format("exit code {}", *status->code())
                                             : fmt::format("signal {}", status->signal().value_or(0));
    return {SaverEnd::Failed, errors.empty() ? fmt::format("{} ended with {}", saver, how)
                                             : fmt::format("{} ended with {}: {}", saver, how, errors)};
}

std::chrono::milliseconds default_save_limit(std::uint64_t model_bytes) {
    constexpr std::uint64_t MIB = 1 << 20;
    const auto per_size = static_cast<std::int64_t>(model_bytes / MIB) * SAVE_LIMIT_SECONDS_PER_100_MIB / 100;
    return std::chrono::seconds(SAVE_LIMIT_BASE_SECONDS + per_size);
}

int run_graph_saver(int argc, char** argv) {
    if (argc != SAVER_ARGC) {
        std::fprintf(stderr,
                     "usage: %s MODEL SAVE_PATH DATA_FILE THREADS PREPACKING(0|1) SAVE_REPACKED(0|1) RUNTIME_LIBRARY\n",
                     argc > 0 ? argv[0] : SAVER_NAME);
        return 2;
    }
    const GraphSaveRequest request = request_from_arguments(argv);
    ort::use_ort_library(request.runtime_library);
    auto env = ort_environment();
    if (!env) {
        std::fprintf(stderr, "%s\n", env.error().message().c_str());
        return 1;
    }
    auto options = saving_options(request);
    if (!options) {
        std::fprintf(stderr, "%s\n", options.error().message().c_str());
        return 1;
    }
    auto session = ort::create_session(*env, request.model_path, *options);
    if (!session) {
        std::fprintf(stderr, "%s\n", session.error().message().c_str());
        return 1;
    }
    // The files are written and closed. The saving session must not be used
    // or released (see the header): it is left as it is, and the process ends
    // without running a destructor.
    if (auto checked = check_saved_graph(*env, request); !checked) {
        std::fprintf(stderr, "%s\n", checked.error().message().c_str());
        std::_Exit(1);
    }
    std::_Exit(0);
}

std::string graph_saver_beside_this_program() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return (self.parent_path() / SAVER_NAME).string();
}

}  // namespace kavo::ml
