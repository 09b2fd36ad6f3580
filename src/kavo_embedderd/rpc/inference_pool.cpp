/*
 * Runs jobs on a fixed set of threads fed by one bounded queue, batching group jobs that share a
 * key. try_submit appends an entry and wakes the threads; each thread loops in work, where
 * next_runnable picks an entry and gather collects its companions before the batch runs. mu_
 * guards the queue, the per-key states, the running count and the stop flag, and is released while
 * jobs run. One condition variable serves idle and gathering threads alike, so each rechecks its
 * own condition after a wake-up.
 */
#include "kavo_embedderd/rpc/inference_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <fstream>
#include <string>

#include "logging/log.hpp"

namespace kavo_embedderd {

InferencePool::InferencePool(unsigned threads, std::size_t max_waiting, GroupPolicy groups)
    : max_waiting_(max_waiting), groups_(groups) {
    threads_.reserve(threads);
    // Zero requested threads still start one, since otherwise queued jobs would never run.
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { work(); });
}

InferencePool::~InferencePool() {
    {
        kavo::MutexLock lock(mu_);
        // Set under the lock so that a thread between its check and its wait cannot miss it.
        // Threads leave only once the queue is empty too, so the joins wait for the queued work.
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

bool InferencePool::try_submit(Job& job) {
    {
        kavo::MutexLock lock(mu_);
        // Checked under the same lock as the push, so concurrent callers cannot overshoot the
        // limit. Jobs already taken by a thread don't count, and a limit of 0 refuses everything,
        // even with idle threads.
        if (queue_.size() >= max_waiting_) return false;
        queue_.push_back(Entry{std::move(job), nullptr});
    }
    // All: a thread gathering a group waits on the same condition as the idle ones.
    wake_.notify_all();
    return true;
}

bool InferencePool::try_submit(std::unique_ptr<GroupJob>& job) {
    {
        kavo::MutexLock lock(mu_);
        if (queue_.size() >= max_waiting_) return false;
        queue_.push_back(Entry{nullptr, std::move(job)});
    }
    wake_.notify_all();
    return true;
}

std::size_t InferencePool::waiting() const {
    kavo::MutexLock lock(mu_);
    return queue_.size();
}

std::size_t InferencePool::running() const {
    kavo::MutexLock lock(mu_);
    return running_;
}

InferencePool::KeyState& InferencePool::key_state(const void* key) {
    for (auto& k : keys_)
        if (k.key == key) return k;
    // Growing the vector can move its elements, so callers look a key up again instead of keeping
    // the reference.
    return keys_.emplace_back(KeyState{.key = key});
}

// With key A running and the queue holding A2 then B1, this returns B1; A2 keeps its place.
std::deque<InferencePool::Entry>::iterator InferencePool::next_runnable() {
    auto it = queue_.begin();
    while (it != queue_.end() && it->group && key_state(it->group->group_key()).running) ++it;
    return it;
}

void InferencePool::take_group_members(const void* key, std::vector<std::unique_ptr<GroupJob>>& group,
                                       std::size_t& weight) {
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (!it->group || it->group->group_key() != key) {
            ++it;
            continue;
        }
        const std::size_t w = it->group->group_weight();
        // With a budget of 100 and 60 used, queued weights 30, 20 and 5 add only the 30: the 20
        // would make 110, and the 5 is not pulled ahead of it.
        if (weight + w > groups_.max_weight) return;  // later ones wait their turn: order is kept
        weight += w;
        group.push_back(std::move(it->group));
        it = queue_.erase(it);
    }
}

std::vector<std::unique_ptr<GroupJob>> InferencePool::gather(std::unique_ptr<GroupJob> first,
                                                             kavo::MutexLock& lock) {
    const void* key = first->group_key();
    std::size_t weight = first->group_weight();
    std::vector<std::unique_ptr<GroupJob>> group;
    group.push_back(std::move(first));
    take_group_members(key, group, weight);
    const std::size_t expected = key_state(key).last_size;
    if (groups_.gather_window.count() <= 0 || group.size() >= expected) return group;
    // One fixed deadline, so wake-ups for other keys do not extend the wait. If the last group had
    // 4 members and 2 are here, the wait ends with 2 more, a full budget, shutdown or the
    // deadline.
    const auto until = std::chrono::steady_clock::now() + groups_.gather_window;
    while (group.size() < expected && weight < groups_.max_weight && !stopping_) {
        const bool timed_out = !lock.wait_until(wake_, until);
        take_group_members(key, group, weight);
        if (timed_out) break;
    }
    return group;
}

namespace {

// Jobs answer their own failures; this is a last guard for the thread.
template <class F>
void run_guarded(F&& run) {
    try {
        run();
    } catch (const std::exception& e) {
        KLOG_ERROR("kavo_embedderd::inference", "inference job failed: {}", e.what());
    } catch (...) {
        KLOG_ERROR("kavo_embedderd::inference", "inference job failed with an unknown exception");
    }
}

}  // namespace

void InferencePool::work() {
    kavo::MutexLock lock(mu_);
    for (;;) {
        auto it = next_runnable();
        while (it == queue_.end() && !(stopping_ && queue_.empty())) {
            lock.wait(wake_);
            it = next_runnable();
        }
        if (it == queue_.end()) return;
        Entry entry = std::move(*it);
        queue_.erase(it);
        if (entry.job) {
            ++running_;
            lock.unlock();
            run_guarded(entry.job);
            entry.job = nullptr;  // its captures (the request, the way back) go before the count drops
            lock.lock();
            --running_;
            continue;
        }
        const void* key = entry.group->group_key();
        // Marked before gather, which may release the lock while waiting; otherwise another thread
        // could start a second group of this key.
        key_state(key).running = true;
        auto group = gather(std::move(entry.group), lock);
        const std::size_t size = group.size();
        key_state(key).last_size = size;
        // Counts jobs, not threads: a group of 3 adds 3.
        running_ += size;
        lock.unlock();
        run_guarded([&] { group.front()->run_group(group); });
        group.clear();
        lock.lock();
        running_ -= size;
        key_state(key).running = false;
        wake_.notify_all();  // jobs of this key that were passed over may run now
    }
}

std::optional<unsigned> cpus_of_quota(std::string_view cpu_max) {
    // "max 100000" (no quota) or "<quota> <period>" in microseconds.
    const auto space = cpu_max.find(' ');
    if (space == std::string_view::npos || cpu_max.substr(0, space) == "max") return std::nullopt;
    std::uint64_t quota = 0, period = 0;
    const std::string_view q = cpu_max.substr(0, space);
    std::string_view p = cpu_max.substr(space + 1);
    while (!p.empty() && (p.back() == '\n' || p.back() == ' ')) p.remove_suffix(1);
    if (std::from_chars(q.data(), q.data() + q.size(), quota).ptr != q.data() + q.size()) return std::nullopt;
    if (std::from_chars(p.data(), p.data() + p.size(), period).ptr != p.data() + p.size()) return std::nullopt;
    // from_chars leaves its target unchanged for an empty or oversized number, so the initial 0
    // rejects those here as well.
    if (quota == 0 || period == 0) return std::nullopt;
    // Rounds up: "150000 100000" gives 249999 / 100000 = 2.
    return static_cast<unsigned>(std::max<std::uint64_t>(1, (quota + period - 1) / period));
}

unsigned usable_cpus() {
    unsigned n = 0;
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(std::max(CPU_COUNT(&set), 0));
    // Used when the mask could not be read; hardware_concurrency may itself return 0, hence the
    // floor of 1.
    if (n == 0) n = std::max(std::thread::hardware_concurrency(), 1u);
    // A container's CPU quota (cgroup v2) caps the time we get, whatever the mask says.
    std::ifstream cpu_max("/sys/fs/cgroup/cpu.max");
    std::string line;
    if (cpu_max && std::getline(cpu_max, line)) {
        if (auto quota = cpus_of_quota(line)) n = std::min(n, *quota);
    }
    return n;
}

}  // namespace kavo_embedderd
