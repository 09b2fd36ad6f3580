// The channel between threads: the logger's queue to its writer and the model
// loaders' results use it.
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/channel.hpp"

namespace {

using kavo::ReceiveStatus;
using kavo::SendResult;
using Msg = std::unique_ptr<int>;  // move-only, like the loaders' results

Msg msg(int v) { return std::make_unique<int>(v); }

// Closing must not lose queued messages: both are still delivered after the last sender has gone,
// and only then does the receiver see Closed.
TEST(Channel, ClosesWithTheLastSenderAfterItsMessagesAreTaken) {
    auto [tx, rx] = kavo::make_channel<Msg>(4);
    {
        auto second = tx;
        ASSERT_EQ(tx.try_send(msg(1)), SendResult::Sent);
        ASSERT_EQ(second.send(msg(2)), SendResult::Sent);
        // Assigning an empty sender drops the first one; the copy goes at the end of the block.
        tx = kavo::Sender<Msg>();
    }
    Msg out;
    ASSERT_EQ(rx.receive(out), ReceiveStatus::Message);
    EXPECT_EQ(*out, 1);
    // The deadline has passed by the time it is checked, yet a waiting message wins over the
    // timeout.
    ASSERT_EQ(rx.receive_until(std::chrono::steady_clock::now(), out), ReceiveStatus::Message);
    EXPECT_EQ(*out, 2);
    EXPECT_EQ(rx.receive(out), ReceiveStatus::Closed);
    EXPECT_EQ(rx.try_receive(out), ReceiveStatus::Closed);
}

TEST(Channel, AnOpenEmptyChannelTimesOutOrIsEmpty) {
    auto [tx, rx] = kavo::make_channel<Msg>(1);
    Msg out;
    // A deadline in the past lets the test see the timeout without sleeping.
    EXPECT_EQ(rx.receive_until(std::chrono::steady_clock::now() - std::chrono::seconds(1), out),
              ReceiveStatus::TimedOut);
    EXPECT_EQ(rx.try_receive(out), ReceiveStatus::Empty);
}

TEST(Channel, AFullChannelRefusesTryAndHoldsSendUntilThereIsRoom) {
    auto [tx, rx] = kavo::make_channel<Msg>(2);
    ASSERT_EQ(tx.try_send(msg(1)), SendResult::Sent);
    ASSERT_EQ(tx.try_send(msg(2)), SendResult::Sent);
    EXPECT_EQ(tx.try_send(msg(3)), SendResult::Full);
    // Starts with a value the send must replace, so Sent can only come from the producer. It is
    // read after join, which makes the access from two threads sound.
    SendResult held = SendResult::Full;
    // The thread may reach send before or after the slot is freed; the expected results are the
    // same either way.
    std::thread producer([&, sender = tx]() mutable { held = sender.send(msg(3)); });
    Msg out;
    ASSERT_EQ(rx.receive(out), ReceiveStatus::Message);
    EXPECT_EQ(*out, 1);
    producer.join();
    EXPECT_EQ(held, SendResult::Sent);
    // After join both messages must be queued, so try_receive is enough.
    for (int want : {2, 3}) {
        ASSERT_EQ(rx.try_receive(out), ReceiveStatus::Message);
        EXPECT_EQ(*out, want);
    }
}

TEST(Channel, SendsFailOnceTheReceiverIsGoneEvenWhileWaitingForRoom) {
    auto pair = kavo::make_channel<Msg>(1);
    auto tx = std::move(pair.sender);
    ASSERT_EQ(tx.try_send(msg(1)), SendResult::Sent);
    // Starts as Sent so that Closed proves the send really returned it. The receiver may vanish
    // before or during the wait, and both must end the same way.
    SendResult held = SendResult::Sent;
    std::thread producer([&, sender = tx]() mutable { held = sender.send(msg(2)); });
    { auto gone = std::move(pair.receiver); }
    producer.join();
    EXPECT_EQ(held, SendResult::Closed);
    EXPECT_EQ(tx.try_send(msg(3)), SendResult::Closed);
    EXPECT_EQ(tx.send(msg(4)), SendResult::Closed);
}

TEST(Channel, ManyProducersDeliverEverythingInTheirOwnOrder) {
    constexpr int PRODUCERS = 4;
    constexpr int EACH = 1000;  // more than one receive batch in all
    auto [tx, rx] = kavo::make_channel<Msg>(8);
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p)
        producers.emplace_back([p, sender = tx]() mutable {
            // The value carries its origin: 2005 is message 5 of producer 2.
            for (int k = 0; k < EACH; ++k) ASSERT_EQ(sender.send(msg(p * EACH + k)), SendResult::Sent);
        });
    // The original sender must go too, or the receive loop would wait forever after the last
    // message.
    tx = kavo::Sender<Msg>();
    std::vector<int> next(PRODUCERS, 0);
    Msg out;
    int received = 0;
    while (rx.receive(out) == ReceiveStatus::Message) {
        const int p = *out / EACH;
        // Order is checked per producer only; how the producers interleave is left open.
        EXPECT_EQ(*out % EACH, next[p]++) << "producer " << p;
        ++received;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(received, PRODUCERS * EACH);
}

}  // namespace
