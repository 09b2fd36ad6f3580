#pragma once
// An unbounded multi-sender, single-receiver channel. Sending never blocks; the
// channel closes when the last sender has gone, and recv() then drains what is
// left before reporting the end.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace kavo_embedderd {

template <typename T>
class Channel {
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<T> queue;  // guarded by mu
        int senders = 0;      // guarded by mu
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {
            std::lock_guard lock(s_->mu);
            ++s_->senders;
        }
        Sender(const Sender& o) : Sender(o.s_) {}
        Sender(Sender&& o) noexcept = default;
        Sender& operator=(const Sender&) = delete;
        Sender& operator=(Sender&&) = delete;
        ~Sender() { drop(); }

        void send(T value) {
            {
                std::lock_guard lock(s_->mu);
                s_->queue.push_back(std::move(value));
            }
            s_->cv.notify_one();
        }
        void drop() {
            if (!s_) return;
            {
                std::lock_guard lock(s_->mu);
                --s_->senders;
            }
            s_->cv.notify_one();
            s_.reset();
        }

    private:
        std::shared_ptr<Shared> s_;
    };

    Channel() : s_(std::make_shared<Shared>()) {}

    Sender sender() { return Sender(s_); }

    // Blocks until a value arrives or every sender is gone and the queue is empty.
    std::optional<T> recv() {
        std::unique_lock lock(s_->mu);
        s_->cv.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
        if (s_->queue.empty()) return std::nullopt;
        T v = std::move(s_->queue.front());
        s_->queue.pop_front();
        return v;
    }

private:
    std::shared_ptr<Shared> s_;
};

}  // namespace kavo_embedderd
