#pragma once
// The connected ProcClient: one line of forwards, served strictly in arrival order,
// one "logs.insert" call at a time.
#include <condition_variable>
#include <deque>
#include <memory>

#include "common/thread_annotations.hpp"
#include "kavo_embedder_lib/proc_client/proc_client.hpp"
#include "kavo_proc_sdk/openrpc_client.hpp"

namespace kavo::proc_client {

class ForwardingClient final : public ProcClient, public std::enable_shared_from_this<ForwardingClient> {
public:
    ForwardingClient(boost::asio::io_context& io, std::shared_ptr<const kavo::proc_sdk::KavoProcRPCAPIClient> client,
                     ProcClientOptions options);

    bool connected() const override { return true; }
    void log_async(std::string src, std::string content, std::vector<std::string> tags,
                   std::function<void()> done) override;
    void log(std::string src, std::string content, std::vector<std::string> tags) override;

private:
    // A blocking caller waiting in line; `granted` is set (under mu_) when its turn comes.
    struct Waiter {
        bool granted = false;
    };
    struct Job {
        kavo::proc_sdk::LogsInsertInput input;  // empty for a blocking caller, who keeps its own
        std::function<void()> done;
        std::shared_ptr<Waiter> waiter;  // set for a blocking caller
    };

    void start_background(Job job);
    void run_on_this_thread(kavo::proc_sdk::LogsInsertInput input);
    // The forward in progress is over: hand the turn to the next in line, or go idle.
    void finish();
    void debug(const std::string& text) const;

    boost::asio::io_context& io_;
    std::shared_ptr<const kavo::proc_sdk::KavoProcRPCAPIClient> client_;
    ProcClientOptions options_;

    kavo::Mutex mu_;
    std::condition_variable turn_;  // with mu_: a blocking caller's turn has come
    std::deque<Job> waiting_ KAVO_GUARDED_BY(mu_);
    bool busy_ KAVO_GUARDED_BY(mu_) = false;  // a forward is in progress
};

}  // namespace kavo::proc_client
