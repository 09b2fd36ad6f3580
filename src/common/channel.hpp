#pragma once
// A bounded multi-producer, single-consumer queue between threads.
//
// Sending ends are counted: when the last one goes away the channel is closed,
// and the receiver sees Closed once it has taken everything out. When the
// receiver goes away, what is queued is dropped and sends fail with Closed.
// A sender never waits unless it asks to (send on a full queue); the receiver
// takes messages in batches so that producers are held off the lock briefly.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <iterator>
#include <memory>
#include <utility>

#include "common/thread_annotations.hpp"

namespace kavo {

enum class SendResult { Sent, Full, Closed };
enum class ReceiveStatus { Message, TimedOut, Empty, Closed };

namespace detail {

template <typename T>
struct ChannelCore {
    explicit ChannelCore(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

    const std::size_t capacity;
    kavo::Mutex mutex;
    std::condition_variable not_empty;  // the receiver waits here
    std::condition_variable not_full;   // blocked senders wait here
    std::deque<T> queue KAVO_GUARDED_BY(mutex);
    // Counted without the lock; the last one to leave takes the lock before waking the receiver.
    std::atomic<std::size_t> senders{0};
    bool receiver_alive KAVO_GUARDED_BY(mutex) = true;
    bool receiver_waiting KAVO_GUARDED_BY(mutex) = false;
};

}  // namespace detail

template <typename T>
struct ChannelPair;

template <typename T>
ChannelPair<T> make_channel(std::size_t capacity);

template <typename T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : core_(other.core_) {
        if (core_) core_->senders.fetch_add(1, std::memory_order_relaxed);
    }
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~Sender() { release(); }

    explicit operator bool() const noexcept { return core_ != nullptr; }

    // One attempt; Full when there is no room.
    SendResult try_send(T&& msg) { return push(std::move(msg), false); }
    // Waits for room; Closed when the receiver is gone.
    SendResult send(T&& msg) { return push(std::move(msg), true); }

private:
    friend ChannelPair<T> make_channel<T>(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
        core_->senders.fetch_add(1, std::memory_order_relaxed);
    }

    SendResult push(T&& msg, bool wait_for_room) {
        if (!core_) return SendResult::Closed;
        auto& c = *core_;
        bool wake = false;
        {
            kavo::MutexLock lock(c.mutex);
            while (wait_for_room && c.receiver_alive && c.queue.size() >= c.capacity) lock.wait(c.not_full);
            if (!c.receiver_alive) return SendResult::Closed;
            if (c.queue.size() >= c.capacity) return SendResult::Full;
            c.queue.push_back(std::move(msg));
            wake = c.receiver_waiting;
        }
        if (wake) c.not_empty.notify_one();
        return SendResult::Sent;
    }

    void release() noexcept {
        if (!core_) return;
        if (core_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // Taking the lock orders this with a receiver that is about to wait.
            { kavo::MutexLock lock(core_->mutex); }
            core_->not_empty.notify_one();
        }
        core_.reset();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
            local_ = std::move(other.local_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // Next message, waiting until `deadline` at most.
    ReceiveStatus receive_until(std::chrono::steady_clock::time_point deadline, T& out) { return take(&deadline, out); }
    // Next message, waiting as long as a sender is left: Message or Closed.
    ReceiveStatus receive(T& out) { return take(nullptr, out); }
    // Next message without waiting: Message, Empty or Closed.
    ReceiveStatus try_receive(T& out) {
        if (take_local(out)) return ReceiveStatus::Message;
        auto& c = *core_;
        {
            kavo::MutexLock lock(c.mutex);
            if (c.queue.empty()) return closed(c) ? ReceiveStatus::Closed : ReceiveStatus::Empty;
            out = std::move(c.queue.front());
            c.queue.pop_front();
        }
        c.not_full.notify_all();
        return ReceiveStatus::Message;
    }

private:
    friend ChannelPair<T> make_channel<T>(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

    // At most this many messages are moved out per lock, so producers are not held off long.
    static constexpr std::size_t RECEIVE_BATCH = 256;

    static bool closed(detail::ChannelCore<T>& c) noexcept { return c.senders.load(std::memory_order_acquire) == 0; }

    ReceiveStatus take(const std::chrono::steady_clock::time_point* deadline, T& out) {
        if (take_local(out)) return ReceiveStatus::Message;
        auto& c = *core_;
        {
            kavo::MutexLock lock(c.mutex);
            while (c.queue.empty()) {
                if (closed(c)) return ReceiveStatus::Closed;
                c.receiver_waiting = true;
                bool timed_out = false;
                if (deadline)
                    timed_out = !lock.wait_until(c.not_empty, *deadline);
                else
                    lock.wait(c.not_empty);
                c.receiver_waiting = false;
                if (timed_out && c.queue.empty()) return closed(c) ? ReceiveStatus::Closed : ReceiveStatus::TimedOut;
            }
            const std::size_t moved = std::min(c.queue.size(), RECEIVE_BATCH);
            const auto last = c.queue.begin() + static_cast<std::ptrdiff_t>(moved);
            std::move(c.queue.begin(), last, std::back_inserter(local_));
            c.queue.erase(c.queue.begin(), last);
        }
        c.not_full.notify_all();
        take_local(out);
        return ReceiveStatus::Message;
    }

    bool take_local(T& out) {
        if (local_.empty()) return false;
        out = std::move(local_.front());
        local_.pop_front();
        return true;
    }

    void release() noexcept {
        if (!core_) return;
        {
            kavo::MutexLock lock(core_->mutex);
            core_->receiver_alive = false;
            core_->queue.clear();
        }
        core_->not_full.notify_all();
        core_.reset();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
    // Messages taken from the queue in one batch, consumed without the lock.
    std::deque<T> local_;
};

template <typename T>
struct ChannelPair {
    Sender<T> sender;
    Receiver<T> receiver;
};

// A channel of `capacity` messages (at least one).
template <typename T>
ChannelPair<T> make_channel(std::size_t capacity) {
    auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
    return ChannelPair<T>{Sender<T>(core), Receiver<T>(core)};
}

}  // namespace kavo
