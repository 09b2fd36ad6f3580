#include "kavo_embedderd/rpc/inference_pool.hpp"

#include <sched.h>

#include <exception>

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

unsigned usable_cpus() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

}  // namespace kavo_embedderd
