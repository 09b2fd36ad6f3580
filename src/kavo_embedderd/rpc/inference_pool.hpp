#pragma once
// Where embed and rerank run: a few threads of their own (one per CPU), fed by a
// bounded queue, so the I/O threads stay free to accept, read, answer health
// probes and enforce deadlines while the models are busy. Runs of one model are
// still one at a time (each model's own lock); different models run side by side.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace kavo_embedderd {

class InferencePool {
public:
    using Job = std::move_only_function<void()>;

    InferencePool(unsigned threads, std::size_t max_waiting);
    ~InferencePool();  // lets waiting jobs run, then joins
    InferencePool(const InferencePool&) = delete;
    InferencePool& operator=(const InferencePool&) = delete;

    // Queues the job; false (and the job untouched) when `max_waiting` jobs are
    // already waiting for a thread.
    bool try_submit(Job& job);

    std::size_t max_waiting() const noexcept { return max_waiting_; }
    std::size_t waiting() const;
    std::size_t running() const;

private:
    void work();

    const std::size_t max_waiting_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::deque<Job> queue_;   // guarded by mu_
    std::size_t running_ = 0;  // guarded by mu_
    bool stopping_ = false;    // guarded by mu_
    std::vector<std::thread> threads_;
};

// CPUs this process may use: its affinity mask, capped by a cgroup CPU quota;
// at least 1.
unsigned usable_cpus();
// The CPUs a cgroup "cpu.max" line allows, rounded up; nothing when unlimited
// or unreadable.
std::optional<unsigned> cpus_of_quota(std::string_view cpu_max);

}  // namespace kavo_embedderd
