/*
 * Runs the writer thread's loop, taking one message at a time and applying it to the open files in
 * WriterState. The loop ends either through a shutdown message, which leads to drain(), or through
 * a closed queue. Both ways pass through finish(), so buffered lines are flushed before the thread
 * ends.
 */
#include "file_logger/writer.hpp"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "common/os_error.hpp"

namespace kavo::file_logger {
namespace {

// A failed write is reported and the loop carries on, so one bad file does not stop the others.
void write_one(WriterState& state, RecordMsg& record, std::string_view failure_prefix, const ErrorReporter& report) {
    if (const std::error_code ec = state.write_record(record.path, record.line))
        report(fmt::format("{}{}\n", failure_prefix, kavo::os_error_text(ec)));
}

// Flushing comes before syncing because fsync cannot reach bytes still held in a LogFile buffer.
// Bytes that a failed flush left buffered get another try before the sync.
void finish(WriterState& state, const WriterOptions& options) {
    state.flush_all();
    if (options.fsync) {
        state.flush_all();
        state.sync_all();
    }
}

// set_value() throws when the promise is already satisfied; uncaught, that would end the process
// from the writer thread.
void answer(ShutdownMsg& msg) {
    if (!msg.reply) return;
    try {
        msg.reply->set_value();
    } catch (const std::future_error&) {
        // already answered
    }
}

void drain(WriterInbox& inbox, WriterState& state, const WriterOptions& options, ShutdownMsg first,
           const ErrorReporter& report) {
    WriterMsg msg;
    while (inbox.try_receive(msg) == ReceiveStatus::Message) {
        if (auto* record = std::get_if<RecordMsg>(&msg)) {
            write_one(state, *record, "kavo-logger: write failed during drain: ", report);
        } else if (std::holds_alternative<FlushMsg>(msg)) {
            state.flush_all();
        } else {
            answer(std::get<ShutdownMsg>(msg));
        }
    }
    finish(state, options);
    // Answered last, because shutdown() waits on this reply and the files must be finished before
    // it goes on.
    answer(first);
}

}  // namespace

// A write may take only part of the line: if 25 of 40 bytes go out, the next round sends the other
// 15. Errors other than EINTR end the attempt, as there is nowhere left to report them.
void report_to_stderr(std::string_view line) noexcept {
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void run_writer(WriterInbox& inbox, WriterState& state, Clock& clock, const WriterOptions& options,
                const ErrorReporter& report) {
    // Below 1 ms counts as 1 ms; a day is plenty and keeps the deadline arithmetic far from overflow.
    const auto interval = std::clamp(options.flush_interval, std::chrono::milliseconds(1),
                                     std::chrono::milliseconds(std::chrono::hours(24)));
    auto deadline = clock.steady_now() + interval;
    WriterMsg msg;
    while (true) {
        switch (inbox.receive_until(deadline, msg)) {
            case ReceiveStatus::Message:
                if (auto* record = std::get_if<RecordMsg>(&msg)) {
                    write_one(state, *record, "kavo-logger: write failed: ", report);
                } else if (std::holds_alternative<FlushMsg>(msg)) {
                    state.flush_all();
                } else {
                    drain(inbox, state, options, std::move(std::get<ShutdownMsg>(msg)), report);
                    return;
                }
                break;
            case ReceiveStatus::TimedOut:
            case ReceiveStatus::Empty: state.flush_all(); break;
            // Every sender is gone and no shutdown message came, so there is nobody to answer.
            case ReceiveStatus::Closed: finish(state, options); return;
        }
        // Each message pushes the deadline back. At an interval of 100 ms, records at 0, 60 and
        // 120 ms lead to a flush at about 220 ms.
        deadline = clock.steady_now() + interval;
    }
}

}  // namespace kavo::file_logger
