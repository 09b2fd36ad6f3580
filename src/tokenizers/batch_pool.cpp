/*
 * Spreads the items of one batch over a fixed set of worker threads plus the calling thread.
 * parallel_for wraps the caller's function in a shared BatchJob, queues that job once per helper
 * and then works on it too, with each thread drawing indices from one atomic counter until they
 * run out. The thread that completes the last item wakes the caller, which waits for the count of
 * done items and not for the helpers themselves.
 */
#include "tokenizers/batch_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kavo::tokenizers {
namespace {

struct BatchJob {
    // Points at the caller's function, which may be gone once parallel_for returns. A helper that
    // pops the batch late draws an index >= count and leaves without touching it.
    const std::function<void(std::size_t)>* job;
    std::size_t count;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::mutex mutex;  // guards nothing but the wake-up of the caller
    std::condition_variable finished;

    // Takes items until none are left.
    void work() {
        for (;;) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            (*job)(i);
            if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
                // Taking the mutex keeps this wake-up from falling between the caller's check of
                // done and its going to sleep, where it would be lost.
                std::lock_guard lock(mutex);
                finished.notify_all();
            }
        }
    }
};

class Pool {
public:
    explicit Pool(std::size_t threads) {
        for (std::size_t k = 0; k < threads; ++k) workers_.emplace_back([this] { loop(); });
    }
    ~Pool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : workers_) t.join();
    }
    std::size_t size() const { return workers_.size(); }

    void post(std::shared_ptr<BatchJob> job, std::size_t helpers) {
        {
            std::lock_guard lock(mutex_);
            for (std::size_t k = 0; k < helpers; ++k) queue_.push_back(job);
        }
        if (helpers == 1) {
            wake_.notify_one();
        } else {
            wake_.notify_all();
        }
    }

private:
    void loop() {
        for (;;) {
            std::shared_ptr<BatchJob> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                // Testing the queue, not stopping_, means jobs still queued at shutdown are run
                // before the thread exits.
                if (queue_.empty()) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            job->work();
        }
    }

    std::mutex mutex_;  // guards queue_ and stopping_
    std::condition_variable wake_;
    std::deque<std::shared_ptr<BatchJob>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

Pool& pool() {
    // One thread is subtracted for the caller: 8 or more cores give 7 workers, while 1 core, or 0
    // for an unknown number, gives none and parallel_for runs inline.
    static Pool instance(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8) - 1);
    return instance;
}

}  // namespace

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& job) {
    auto& p = pool();
    if (count <= 1 || p.size() == 0) {
        for (std::size_t i = 0; i < count; ++i) job(i);
        return;
    }
    auto batch = std::make_shared<BatchJob>();
    batch->job = &job;
    batch->count = count;
    // The caller takes a share, so 3 items need at most 2 helpers.
    p.post(batch, std::min(p.size(), count - 1));
    batch->work();
    std::unique_lock lock(batch->mutex);
    batch->finished.wait(lock, [&] { return batch->done.load(std::memory_order_acquire) == count; });
}

}  // namespace kavo::tokenizers
