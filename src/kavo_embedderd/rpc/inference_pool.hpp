#pragma once
// Where embed and rerank run: a few threads of their own (one per CPU), fed by a
// bounded queue, so the I/O threads stay free to accept, read, answer health
// probes and enforce deadlines while the models are busy. Runs of one model are
// still one at a time (each model's own lock); different models run side by side.
//
// Micro-batching: a job may instead be a GroupJob with a key (its model). Such
// jobs of one key run one group at a time, and a group takes every job of its
// key queued by then, in queue order, up to a weight budget: callers waiting
// for a busy model share its next run instead of taking one run each. A thread
// never waits for a model another thread is running; it takes other work.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "common/thread_annotations.hpp"

namespace kavo_embedderd {

// A job that may run as one with other queued jobs of the same key.
class GroupJob {
public:
    virtual ~GroupJob() = default;
    // Jobs with equal keys may share a run; a key belongs to one kind of job,
    // so run_group may take every member for its own type.
    virtual const void* group_key() const = 0;
    // Its share of a group's budget (an upper bound of its tokens, say).
    virtual std::size_t group_weight() const = 0;
    // Runs the whole group, `group[0]` being this job; called once per group.
    virtual void run_group(std::span<const std::unique_ptr<GroupJob>> group) = 0;
};

// How groups form.
struct GroupPolicy {
    // The weight a group may reach; a job heavier than that runs alone.
    std::size_t max_weight = 0;
    // When a key's previous group had more members than are queued now, how
    // long the group waits for the rest before it runs (0: never waits). A
    // caller alone never waits: its previous group had one member.
    std::chrono::microseconds gather_window{0};
};

class InferencePool {
public:
    using Job = std::move_only_function<void()>;

    InferencePool(unsigned threads, std::size_t max_waiting, GroupPolicy groups = {});
    ~InferencePool();  // lets waiting jobs run, then joins
    InferencePool(const InferencePool&) = delete;
    InferencePool& operator=(const InferencePool&) = delete;

    // Queues the job; false (and the job untouched) when `max_waiting` jobs are
    // already waiting for a thread.
    bool try_submit(Job& job);
    bool try_submit(std::unique_ptr<GroupJob>& job);

    std::size_t max_waiting() const noexcept { return max_waiting_; }
    // Whether group jobs may share runs at all.
    bool groups() const noexcept { return groups_.max_weight > 0; }
    std::size_t waiting() const;
    std::size_t running() const;

private:
    struct Entry {
        Job job;                          // a plain job, or
        std::unique_ptr<GroupJob> group;  // one that may share its run
    };
    // What one key's groups have been: whether one runs now, and the size of the last.
    struct KeyState {
        const void* key = nullptr;
        bool running = false;
        std::size_t last_size = 0;
    };

    void work();
    // The first entry that may run now (a plain job, or a group job whose key
    // is not running), or end().
    std::deque<Entry>::iterator next_runnable() REQUIRES(mu_);
    KeyState& key_state(const void* key) REQUIRES(mu_);
    // Moves queued jobs of `key` into `group` in queue order while they fit.
    void take_group_members(const void* key, std::vector<std::unique_ptr<GroupJob>>& group, std::size_t& weight)
        REQUIRES(mu_);
    // The members of a group whose first job has been taken; waits for late
    // members as the policy says. Called and returns with `lock` held.
    std::vector<std::unique_ptr<GroupJob>> gather(std::unique_ptr<GroupJob> first, kavo::MutexLock& lock)
        REQUIRES(mu_);

    const std::size_t max_waiting_;
    const GroupPolicy groups_;
    mutable kavo::Mutex mu_;
    std::condition_variable wake_;
    std::deque<Entry> queue_ GUARDED_BY(mu_);
    std::vector<KeyState> keys_ GUARDED_BY(mu_);  // few keys (one per model)
    std::size_t running_ GUARDED_BY(mu_) = 0;
    bool stopping_ GUARDED_BY(mu_) = false;
    std::vector<std::thread> threads_;
};

// CPUs this process may use: its affinity mask, capped by a cgroup CPU quota;
// at least 1.
unsigned usable_cpus();
// The CPUs a cgroup "cpu.max" line allows, rounded up; nothing when unlimited
// or unreadable.
std::optional<unsigned> cpus_of_quota(std::string_view cpu_max);

}  // namespace kavo_embedderd
