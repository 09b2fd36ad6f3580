/*
 * Checks and formats records on the caller's thread, then hands them as messages to a queue that
 * one writer thread empties. with_overflow ties queue, job and thread together before callers get
 * the logger. A record passes the shutdown flag, the size limit, the rate limit and the path
 * check, in that order, before send() queues its line. Producers and shutdown() share sender_
 * under slot_mutex_: producers copy it and let go of the lock, while shutdown() takes it away.
 * shutdown() then queues a last message, waits for the answer and joins the thread.
 */
#include "file_logger/logger.hpp"

#include <pthread.h>
#include <future>
#include <system_error>

#include "file_logger/line_format.hpp"
#include "file_logger/source_path.hpp"

namespace kavo::file_logger {
namespace {

// Only codes 0 and 10 have a queue-full counter of their own; send() counts a full queue for other
// codes, such as 20, in other_.
constexpr std::uint8_t LEVEL_LOW = 0;
constexpr std::uint8_t LEVEL_INFO = 10;

// What the writer thread owns for its whole life.
struct WriterJob {
    // The job holds no pointer back to the Logger. With a shared one the writer would keep its own
    // logger alive, and the destructor that stops the thread would not run.
    WriterJob(Receiver receiver, const LoggerConfig& config, std::shared_ptr<Clock> clk, ErrorReporter reporter)
        : inbox(std::move(receiver)),
          state(WriterLimits::from(config)),
          clock(std::move(clk)),
          options{std::chrono::milliseconds(config.flush_interval_ms), config.fsync},
          report(std::move(reporter)) {}

    ReceiverInbox inbox;
    WriterState state;
    std::shared_ptr<Clock> clock;
    WriterOptions options;
    ErrorReporter report;

    void operator()() {
        // Linux allows 15 characters plus the NUL here; a longer name would be rejected and the
        // thread would keep its old one.
        pthread_setname_np(pthread_self(), "kavo-logger");
        run_writer(inbox, state, *clock, options, report);
    }
};

}  // namespace

// limiter_ must read config_, since the parameter has been moved from by then. This relies on
// config_ being declared before limiter_ in the class.
Logger::Logger(LoggerConfig config, OverflowPolicy policy, std::shared_ptr<Clock> clock)
    : config_(std::move(config)),
      policy_(policy),
      clock_(std::move(clock)),
      limiter_(RateLimitSettings::from(config_)) {}

kavo::Result<std::shared_ptr<Logger>, LoggerError> Logger::with_overflow(LoggerConfig config, OverflowPolicy policy,
                                                                         LoggerOptions options) {
    if (!options.clock) options.clock = system_clock();
    if (!options.report) options.report = report_to_stderr;
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<Logger> logger(new Logger(std::move(config), policy, options.clock));

    ChannelPair channel = make_channel(logger->config_.queue_capacity);
    {
        kavo::MutexLock lock(logger->slot_mutex_);
        logger->sender_ = std::move(channel.sender);
    }
    auto job = std::make_shared<WriterJob>(std::move(channel.receiver), logger->config_, options.clock,
                                           std::move(options.report));
    try {
        logger->writer_ = std::thread([job] { (*job)(); });
    } catch (const std::system_error& e) {
        // With the flag set, the destructor's shutdown() returns at once and leaves the queue
        // alone.
        logger->shut_down_ = true;  // nothing to drain
        return std::unexpected(LoggerError(Io{e.code()}));
    }
    return logger;
}

Logger::~Logger() { (void)shutdown(); }

LoggerStatus Logger::refuse_other(LoggerError error) {
    other_.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(std::move(error));
}

LoggerStatus Logger::record(std::string_view src, std::uint32_t time, std::uint8_t level,
                            std::span<const std::string> tags, std::string_view message) {
    if (shut_down_.load(std::memory_order_acquire)) return refuse_other(AlreadyShutdown{});

    // A message of exactly MAX_MESSAGE_BYTES passes. Checking the size before the limiter means an
    // oversized message takes no token from its source.
    if (message.size() > MAX_MESSAGE_BYTES) {
        too_large_.fetch_add(1, std::memory_order_relaxed);
        return std::unexpected(LoggerError(MessageTooLarge{message.size(), MAX_MESSAGE_BYTES}));
    }

    if (config_.rate_limit_enabled) {
        const RateDecision decision = limiter_.check(src, unix_seconds(clock_->wall_now()));
        if (!decision.accepted) {
            rate_limited_.fetch_add(1, std::memory_order_relaxed);
            return std::unexpected(LoggerError(RateLimited{std::string(src), decision.retry_after_secs}));
        }
    }

    auto path = record_path(config_.log_dir, src, clock_->wall_now());
    if (!path) return refuse_other(std::move(path.error()));

    return send(RecordMsg{std::move(*path), format_line(time, level, tags, message)}, level);
}

LoggerStatus Logger::send(WriterMsg&& msg, std::uint8_t level) {
    Sender sender;
    {
        // The lock covers only the copy. Holding it through a blocking send would stall the other
        // producers and keep shutdown() from taking sender_.
        kavo::MutexLock lock(slot_mutex_);
        sender = sender_;
    }
    if (!sender) return refuse_other(ChannelClosed{});

    const SendResult result =
        policy_ == OverflowPolicy::Block ? sender.send(std::move(msg)) : sender.try_send(std::move(msg));
    switch (result) {
        case SendResult::Sent: return {};
        case SendResult::Closed: return refuse_other(ChannelClosed{});
        case SendResult::Full:
            if (level == LEVEL_LOW)
                full_low_.fetch_add(1, std::memory_order_relaxed);
            else if (level == LEVEL_INFO)
                full_info_.fetch_add(1, std::memory_order_relaxed);
            else
                other_.fetch_add(1, std::memory_order_relaxed);
            return std::unexpected(LoggerError(ChannelClosed{}));
    }
    return {};
}

LoggerStatus Logger::flush() {
    if (shut_down_.load(std::memory_order_acquire)) return std::unexpected(LoggerError(AlreadyShutdown{}));
    Sender sender;
    {
        kavo::MutexLock lock(slot_mutex_);
        sender = sender_;
    }
    // try_send is used even under OverflowPolicy::Block, so a full queue makes this call fail
    // instead of wait. A failed flush loses no record and is not counted in the drop counters.
    if (!sender || sender.try_send(FlushMsg{}) != SendResult::Sent)
        return std::unexpected(LoggerError(ChannelClosed{}));
    return {};
}

LoggerStatus Logger::shutdown() {
    // The exchange lets exactly one caller go on to drain and join. A later caller returns right
    // away, possibly while the first is still draining.
    if (shut_down_.exchange(true, std::memory_order_acq_rel)) return std::unexpected(LoggerError(AlreadyShutdown{}));

    Sender sender;
    {
        kavo::MutexLock lock(slot_mutex_);
        sender = std::move(sender_);
    }
    if (sender) {
        auto reply = std::make_shared<std::promise<void>>();
        std::future<void> answered = reply->get_future();
        // The blocking send is used whatever the policy, so that a full queue delays the shutdown
        // message instead of refusing it.
        const SendResult sent = sender.send(ShutdownMsg{std::move(reply)});
        sender = Sender();  // our end is gone: the queue closes once producers finish
        if (sent == SendResult::Sent) {
            try {
                // get() throws broken_promise if the message is destroyed unanswered, so a writer
                // that has already ended cannot leave this call waiting forever.
                answered.get();
            } catch (const std::future_error&) {
                // the writer went away without answering
            }
        }
    }
    // A std::thread that is still joinable when destroyed ends the process, so the join also runs
    // when the message was not sent.
    if (writer_.joinable()) writer_.join();
    return {};
}

// The counters are read one after another, so while producers are running the result is not a
// snapshot of a single moment.
DropCounts Logger::dropped() const noexcept {
    return DropCounts{
        .full_low = full_low_.load(std::memory_order_relaxed),
        .full_info = full_info_.load(std::memory_order_relaxed),
        .other = other_.load(std::memory_order_relaxed),
        .rate_limited = rate_limited_.load(std::memory_order_relaxed),
        .too_large = too_large_.load(std::memory_order_relaxed),
    };
}

}  // namespace kavo::file_logger
