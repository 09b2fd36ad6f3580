#include "core/logger/channel.hpp"

#include <algorithm>
#include <atomic>

namespace kavolib_core::logger {
namespace detail {

struct ChannelCore {
    explicit ChannelCore(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable not_empty;  // the receiver waits here
    std::condition_variable not_full;   // blocked senders wait here
    std::deque<WriterMsg> queue;        // guarded by mutex
    // Counted without the lock; the last one to leave takes the lock before waking the receiver.
    std::atomic<std::size_t> senders{0};
    bool receiver_alive = true;         // guarded by mutex
    bool receiver_waiting = false;      // guarded by mutex
};

}  // namespace detail

namespace {
// The writer takes at most this many messages per lock so producers are not held off long.
constexpr std::size_t kReceiveBatch = 256;
}  // namespace

ChannelPair make_channel(std::size_t capacity) {
    auto core = std::make_shared<detail::ChannelCore>(capacity);
    return ChannelPair{Sender(core), Receiver(core)};
}

Sender::Sender(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {
    core_->senders.fetch_add(1, std::memory_order_relaxed);
}

Sender::Sender(const Sender& other) : core_(other.core_) {
    if (core_) core_->senders.fetch_add(1, std::memory_order_relaxed);
}

Sender& Sender::operator=(const Sender& other) {
    if (this != &other) {
        Sender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Sender& Sender::operator=(Sender&& other) noexcept {
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
    }
    return *this;
}

Sender::~Sender() { release(); }

void Sender::release() noexcept {
    if (!core_) return;
    if (core_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Taking the lock orders this with a receiver that is about to wait.
        { std::lock_guard lock(core_->mutex); }
        core_->not_empty.notify_one();
    }
    core_.reset();
}

SendResult Sender::try_send(WriterMsg&& msg) {
    if (!core_) return SendResult::Closed;
    bool wake = false;
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->receiver_alive) return SendResult::Closed;
        if (core_->queue.size() >= core_->capacity) return SendResult::Full;
        core_->queue.push_back(std::move(msg));
        wake = core_->receiver_waiting;
    }
    if (wake) core_->not_empty.notify_one();
    return SendResult::Sent;
}

SendResult Sender::send(WriterMsg&& msg) {
    if (!core_) return SendResult::Closed;
    bool wake = false;
    {
        std::unique_lock lock(core_->mutex);
        core_->not_full.wait(lock, [&] { return !core_->receiver_alive || core_->queue.size() < core_->capacity; });
        if (!core_->receiver_alive) return SendResult::Closed;
        core_->queue.push_back(std::move(msg));
        wake = core_->receiver_waiting;
    }
    if (wake) core_->not_empty.notify_one();
    return SendResult::Sent;
}

Receiver& Receiver::operator=(Receiver&& other) noexcept {
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
        local_ = std::move(other.local_);
    }
    return *this;
}

Receiver::~Receiver() { release(); }

void Receiver::release() noexcept {
    if (!core_) return;
    {
        std::lock_guard lock(core_->mutex);
        core_->receiver_alive = false;
        core_->queue.clear();
    }
    core_->not_full.notify_all();
    core_.reset();
}

bool Receiver::take_local(WriterMsg& out) {
    if (local_.empty()) return false;
    out = std::move(local_.front());
    local_.pop_front();
    return true;
}

ReceiveStatus Receiver::receive_until(std::chrono::steady_clock::time_point deadline, WriterMsg& out) {
    if (take_local(out)) return ReceiveStatus::Message;
    auto& c = *core_;
    std::size_t moved = 0;
    {
        std::unique_lock lock(c.mutex);
        while (c.queue.empty()) {
            if (c.senders.load(std::memory_order_acquire) == 0) return ReceiveStatus::Closed;
            c.receiver_waiting = true;
            const auto status = c.not_empty.wait_until(lock, deadline);
            c.receiver_waiting = false;
            if (status == std::cv_status::timeout && c.queue.empty())
                return c.senders.load(std::memory_order_acquire) == 0 ? ReceiveStatus::Closed : ReceiveStatus::TimedOut;
        }
        moved = std::min(c.queue.size(), kReceiveBatch);
        std::move(c.queue.begin(), c.queue.begin() + static_cast<std::ptrdiff_t>(moved), std::back_inserter(local_));
        c.queue.erase(c.queue.begin(), c.queue.begin() + static_cast<std::ptrdiff_t>(moved));
    }
    c.not_full.notify_all();
    take_local(out);
    return ReceiveStatus::Message;
}

ReceiveStatus Receiver::try_receive(WriterMsg& out) {
    if (take_local(out)) return ReceiveStatus::Message;
    auto& c = *core_;
    {
        std::lock_guard lock(c.mutex);
        if (c.queue.empty()) return c.senders.load(std::memory_order_acquire) == 0 ? ReceiveStatus::Closed : ReceiveStatus::Empty;
        out = std::move(c.queue.front());
        c.queue.pop_front();
    }
    c.not_full.notify_all();
    return ReceiveStatus::Message;
}

}  // namespace kavolib_core::logger
