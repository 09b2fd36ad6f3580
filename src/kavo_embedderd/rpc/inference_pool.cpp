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

InferencePool::InferencePool(unsigned threads, std::size_t max_waiting) : max_waiting_(max_waiting) {
    threads_.reserve(threads);
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { work(); });
}

InferencePool::~InferencePool() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

bool InferencePool::try_submit(Job& job) {
    {
        std::lock_guard lock(mu_);
        if (queue_.size() >= max_waiting_) return false;
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

std::size_t InferencePool::waiting() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

std::size_t InferencePool::running() const {
    std::lock_guard lock(mu_);
    return running_;
}

void InferencePool::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mu_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
            ++running_;
        }
        try {
            job();
        } catch (const std::exception& e) {
            // Jobs answer their own failures; this is a last guard for the thread.
            KLOG_ERROR("kavo_embedderd::inference", "inference job failed: {}", e.what());
        } catch (...) {
            KLOG_ERROR("kavo_embedderd::inference", "inference job failed with an unknown exception");
        }
        job = nullptr;  // its captures (the request, the way back) go before the count drops
        std::lock_guard lock(mu_);
        --running_;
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
    if (quota == 0 || period == 0) return std::nullopt;
    return static_cast<unsigned>(std::max<std::uint64_t>(1, (quota + period - 1) / period));
}

unsigned usable_cpus() {
    unsigned n = 0;
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(std::max(CPU_COUNT(&set), 0));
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
