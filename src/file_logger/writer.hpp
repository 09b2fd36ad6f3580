#pragma once
// The writer thread's loop: write records, flush once the queue has been quiet
// for the flush interval, drain and answer on shutdown.
#include <chrono>
#include <functional>
#include <string_view>

#include "file_logger/channel.hpp"
#include "file_logger/clock.hpp"
#include "file_logger/writer_msg.hpp"
#include "file_logger/writer_state.hpp"

namespace kavo::file_logger {

// Where the writer takes its messages from (the queue's receiving end in production).
class WriterInbox {
public:
    virtual ~WriterInbox() = default;
    virtual ReceiveStatus receive_until(std::chrono::steady_clock::time_point deadline, WriterMsg& out) = 0;
    virtual ReceiveStatus try_receive(WriterMsg& out) = 0;
};

class ReceiverInbox final : public WriterInbox {
public:
    explicit ReceiverInbox(Receiver receiver) : receiver_(std::move(receiver)) {}
    ReceiveStatus receive_until(std::chrono::steady_clock::time_point deadline, WriterMsg& out) override {
        return receiver_.receive_until(deadline, out);
    }
    ReceiveStatus try_receive(WriterMsg& out) override { return receiver_.try_receive(out); }

private:
    Receiver receiver_;
};

// Receives one finished diagnostic line (newline included); standard error by default.
using ErrorReporter = std::function<void(std::string_view)>;
void report_to_stderr(std::string_view line) noexcept;

struct WriterOptions {
    std::chrono::milliseconds flush_interval{100};
    bool fsync = false;
};

// Runs until the queue is closed or a shutdown has been answered.
void run_writer(WriterInbox& inbox, WriterState& state, Clock& clock, const WriterOptions& options,
                const ErrorReporter& report);

}  // namespace kavo::file_logger
