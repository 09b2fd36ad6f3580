#pragma once
// Bounded multi-producer, single-consumer queue between producers and the writer.
// Sending ends are counted: when the last one goes away the queue is closed, and
// the receiver sees Closed once it has taken everything out. When the receiver
// goes away, sends fail.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/logger/writer_msg.hpp"

namespace kavolib_core::logger {

namespace detail { struct ChannelCore; }

struct ChannelPair;
ChannelPair make_channel(std::size_t capacity);

enum class SendResult { Sent, Full, Closed };

class Sender {
public:
    Sender() = default;
    Sender(const Sender& other);
    Sender& operator=(const Sender& other);
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept;
    ~Sender();

    explicit operator bool() const noexcept { return core_ != nullptr; }

    // One attempt; Full when there is no room.
    SendResult try_send(WriterMsg&& msg);
    // Waits for room; Closed when the receiver is gone.
    SendResult send(WriterMsg&& msg);

private:
    friend ChannelPair make_channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelCore> core);
    void release() noexcept;

    std::shared_ptr<detail::ChannelCore> core_;
};

enum class ReceiveStatus { Message, TimedOut, Empty, Closed };

class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept;
    ~Receiver();

    // Next message, waiting until `deadline` at most.
    ReceiveStatus receive_until(std::chrono::steady_clock::time_point deadline, WriterMsg& out);
    // Next message without waiting: Message, Empty or Closed.
    ReceiveStatus try_receive(WriterMsg& out);

private:
    friend ChannelPair make_channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
    bool take_local(WriterMsg& out);
    void release() noexcept;

    std::shared_ptr<detail::ChannelCore> core_;
    // Messages taken from the queue in one batch, consumed without the lock.
    std::deque<WriterMsg> local_;
};

struct ChannelPair {
    Sender sender;
    Receiver receiver;
};

ChannelPair make_channel(std::size_t capacity);

}  // namespace kavolib_core::logger
