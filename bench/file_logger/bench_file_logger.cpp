// File logger costs:
//  - BM_RecordFlood: one record operation on the producer's thread while several
//    threads flood the logger with the daemon's settings (queue of 100,000, Drop).
//    "accepted" is the rate of records that made it into the queue; the rest were
//    dropped because the queue was full, which is what keeps producers off the disk.
//  - BM_WriterDrain: how fast the writer thread empties a full queue to disk.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "file_logger/logger.hpp"
#include "kavo_embedder_lib/log_setup/log_settings.hpp"

namespace {

using namespace kavo::file_logger;

std::filesystem::path scratch_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavo-bench-logger-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

LoggerConfig daemon_like(const std::filesystem::path& dir) {
    LoggerConfig c = kavo::log_setup::daemon_logger_config(dir);
    c.rate_limit_enabled = false;  // measure the queue path, not the limiter's refusals
    return c;
}

const std::string MESSAGE =
    "Failed to insert kavo_proc log: transport error: connection refused while posting logs.insert";

struct Flood {
    std::filesystem::path dir = scratch_dir();
    std::shared_ptr<Logger> logger;
};
Flood* FLOOD = nullptr;
std::mutex FLOOD_MUTEX;

void BM_RecordFlood(benchmark::State& state) {
    {
        std::lock_guard lock(FLOOD_MUTEX);
        if (FLOOD == nullptr) {
            FLOOD = new Flood;
            FLOOD->logger = *Logger::with_overflow(daemon_like(FLOOD->dir), OverflowPolicy::Drop);
        }
    }
    const std::string source = "bench.flood.t" + std::to_string(state.thread_index());
    std::int64_t accepted = 0;
    std::uint32_t t = 1'700'000'000;
    for (auto _ : state) {
        accepted += FLOOD->logger->record(source, t, 30, {}, MESSAGE).has_value() ? 1 : 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["accepted"] = benchmark::Counter(static_cast<double>(accepted), benchmark::Counter::kIsRate);
    state.counters["accepted_share"] = benchmark::Counter(
        static_cast<double>(accepted) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1)),
        benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_RecordFlood)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Holds the writer before it takes its first message, so the queue can be filled first.
class GatedClock final : public Clock {
public:
    std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() override {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
        return std::chrono::steady_clock::now();
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

void BM_WriterDrain(benchmark::State& state) {
    const auto records = static_cast<int>(state.range(0));
    const std::filesystem::path dir = scratch_dir();
    std::int64_t bytes = 0;
    for (auto _ : state) {
        auto clock = std::make_shared<GatedClock>();
        auto logger = *Logger::with_overflow(daemon_like(dir), OverflowPolicy::Block, LoggerOptions{clock, {}});
        for (int i = 0; i < records; ++i) {
            (void)logger->record("bench.drain.s" + std::to_string(i % 8), 1'700'000'000, 30, {}, MESSAGE);
        }
        const auto start = std::chrono::steady_clock::now();
        clock->open();
        (void)logger->shutdown();  // returns once every queued record is written and flushed
        const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        bytes += static_cast<std::int64_t>(records) * static_cast<std::int64_t>(MESSAGE.size() + 25);
        std::filesystem::remove_all(dir / "bench");
    }
    state.SetItemsProcessed(state.iterations() * records);
    state.SetBytesProcessed(bytes);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriterDrain)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (FLOOD != nullptr) {
        (void)FLOOD->logger->shutdown();
        std::filesystem::remove_all(FLOOD->dir);
    }
    return 0;
}
