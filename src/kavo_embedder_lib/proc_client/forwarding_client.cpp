/*
 * Sends log records to the process manager one call at a time, with busy_ and waiting_, both under
 * mu_, deciding who goes next. A background record is queued or sent by a coroutine on the shared
 * io_context; a blocking caller queues a Waiter and, once granted, makes the call itself on a
 * private loop. Both paths end in finish(), which passes the turn to the front of the queue or
 * clears busy_. Whoever holds the turn must therefore call finish() exactly once, or the line
 * stalls.
 */
#include "kavo_embedder_lib/proc_client/forwarding_client.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "kavo_embedder_lib/proc_client/log_target.hpp"
#include "log/log.hpp"

namespace kavo::proc_client {

namespace {

namespace asio = boost::asio;
using kavo::proc_sdk::KavoProcRPCAPIClient;
using kavo::proc_sdk::LogsInsertInput;

LogsInsertInput make_input(std::string src, std::string content, std::vector<std::string> tags) {
    LogsInsertInput input;
    input.src = std::move(src);
    input.content = std::move(content);
    input.context_name = "core";
    input.tags = std::move(tags);
    return input;
}

std::string describe(std::exception_ptr e) {
    // An exception_ptr cannot be inspected directly, so it is rethrown here to reach the message.
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

// One forward; returns the failure text to record, or nothing when delivered.
asio::awaitable<std::optional<std::string>> forward(std::shared_ptr<const KavoProcRPCAPIClient> client,
                                                    LogsInsertInput input) {
    // An error result becomes text here; an exception is not caught and reaches the completion
    // handler of co_spawn instead.
    auto outcome = co_await client->logs_insert(std::move(input));
    if (outcome) co_return std::nullopt;
    co_return outcome.error().render();
}

constexpr std::string_view FAILED = "Failed to insert kavo_proc log: ";

}  // namespace

ForwardingClient::ForwardingClient(asio::io_context& io, std::shared_ptr<const KavoProcRPCAPIClient> client,
                                   ProcClientOptions options)
    : io_(io), client_(std::move(client)), options_(std::move(options)) {}

// Call this without holding mu_: the observer is outside code and may call back into the client.
void ForwardingClient::debug(const std::string& text) const {
    KLOG_DEBUG(LOG_TARGET, "{}", text);
    if (options_.debug_observer) options_.debug_observer(text);
}

void ForwardingClient::log_async(std::string src, std::string content, std::vector<std::string> tags,
                                 std::function<void()> done) {
    kavo::MutexLock lock(mu_);
    // The forward in progress does not count against the limit: with max_waiting 1024, one runs,
    // 1024 wait and the next is dropped. With 0, a record is dropped whenever another is in
    // progress.
    if (busy_ && waiting_.size() >= options_.max_waiting) {
        lock.unlock();
        debug(fmt::format("Dropped kavo_proc log from {}: {} forwards already waiting", src, options_.max_waiting));
        if (done) done();
        return;
    }
    Job job{make_input(std::move(src), std::move(content), std::move(tags)), std::move(done), nullptr};
    if (busy_) {
        waiting_.push_back(std::move(job));
        return;
    }
    // Claimed before the lock is released, so a record arriving now queues instead of starting a
    // second forward.
    busy_ = true;
    lock.unlock();
    start_background(std::move(job));
}

void ForwardingClient::start_background(Job job) {
    // The completion handler holds this reference, keeping the client alive until the forward is
    // over even if its owner lets go.
    auto self = shared_from_this();
    // Each forward gets a strand of its own. The stream's deadline timer and its
    // read complete through the forward's executor; on the bare multi-threaded
    // io_context they could run at the same time on two workers, and a read
    // cancelled by the deadline would then report "Operation canceled" before
    // the timer had marked it as timed out (a data race on the stream's state).
    asio::co_spawn(asio::make_strand(io_), forward(client_, std::move(job.input)),
                   [self, done = std::move(job.done)](std::exception_ptr e, std::optional<std::string> failure) {
                       if (e) failure = describe(e);
                       if (failure) self->debug(std::string(FAILED) + *failure);
                       // The callback runs before finish(), so it has returned before the next
                       // forward in line can start.
                       if (done) done();
                       self->finish();
                   });
}

void ForwardingClient::run_on_this_thread(LogsInsertInput input) {
    // A private loop, so a blocking caller needs no worker of the shared one.
    asio::io_context here;
    std::optional<std::string> failure;
    asio::co_spawn(here, forward(client_, std::move(input)),
                   [&](std::exception_ptr e, std::optional<std::string> outcome) {
                       failure = e ? describe(e) : std::move(outcome);
                   });
    try {
        // Returns once the coroutine and its handler are done, which keeps the handler's
        // references to locals valid.
        here.run();
    } catch (const std::exception& ex) {
        failure = ex.what();
    }
    if (failure) debug(std::string(FAILED) + *failure);
}

void ForwardingClient::log(std::string src, std::string content, std::vector<std::string> tags) {
    // Copied because src is moved into the input before the drop message may need it.
    std::string source = src;
    LogsInsertInput input = make_input(std::move(src), std::move(content), std::move(tags));
    {
        kavo::MutexLock lock(mu_);
        if (!busy_) {
            busy_ = true;
        } else if (waiting_.size() >= options_.max_waiting) {
            lock.unlock();
            debug(fmt::format("Dropped kavo_proc log from {}: {} forwards already waiting", source,
                              options_.max_waiting));
            return;
        } else {
            auto waiter = std::make_shared<Waiter>();
            // Only the waiter matters in this entry; it marks the caller's place among the
            // background jobs.
            waiting_.push_back(Job{{}, {}, waiter});
            const auto deadline = std::chrono::steady_clock::now() + options_.call_time_limit;
            while (!waiter->granted) {
                // A grant can arrive just as the wait times out. The flag is checked again so that
                // the turn is then taken; leaving would keep busy_ true with nobody to call
                // finish().
                if (lock.wait_until(turn_, deadline) || waiter->granted) continue;
                // Not granted, so still in line: leave it.
                std::erase_if(waiting_, [&](const Job& j) { return j.waiter == waiter; });
                lock.unlock();
                debug(std::string(FAILED) + "timed out waiting behind earlier forwards");
                return;
            }
        }
    }
    // The turn is held here on both ways in, either claimed while idle or granted by finish().
    run_on_this_thread(std::move(input));
    finish();
}

void ForwardingClient::finish() {
    Job next;
    {
        kavo::MutexLock lock(mu_);
        if (waiting_.empty()) {
            busy_ = false;
            return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
        if (next.waiter) {
            next.waiter->granted = true;
            // Blocking callers share one condition variable, so all are woken and each checks its
            // own flag. busy_ stays true across the hand-over, so a newcomer cannot slip in first.
            turn_.notify_all();
            return;
        }
    }
    start_background(std::move(next));
}

}  // namespace kavo::proc_client
