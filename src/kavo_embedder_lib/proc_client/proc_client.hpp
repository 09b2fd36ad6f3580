#pragma once
// Optional link to the local process manager. Connected or standalone is decided
// once, at start-up; forwards are sent one at a time, in the order they arrive.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace kavo::proc_client {

struct ProcClientOptions {
    // Longest one forward (and the start-up probe) may take; a process manager that
    // accepts but never answers then costs this much per record, not the whole link.
    std::chrono::milliseconds call_time_limit{5000};
    // Forwards that may wait behind the one in progress; newer ones are dropped.
    std::size_t max_waiting = 1024;
    // Also receives the text of every debug record the client issues (tools, tests).
    // Runs on whichever thread issued the record.
    std::function<void(const std::string&)> debug_observer;
};

class ProcClient {
public:
    // Probe the process manager's socket (resolve_socket_path in
    // socket_path.hpp tells where it is). Unreachable: standalone. Blocks the
    // calling thread, which must not be an io_context worker.
    static std::shared_ptr<ProcClient> connect(boost::asio::io_context& io, std::string socket_path,
                                               ProcClientOptions options = {});
    // A client that never forwards anything.
    static std::shared_ptr<ProcClient> standalone();

    virtual ~ProcClient() = default;
    virtual bool connected() const = 0;

    // Forward one record with "logs.insert" in the background; never blocks.
    // `done` (optional) runs once the forward has finished, delivered or not; for a
    // record that is not sent at all it may run before log_async returns.
    // Background forwards run on the io_context given to connect.
    virtual void log_async(std::string src, std::string content, std::vector<std::string> tags,
                           std::function<void()> done = {}) = 0;

    // Forward one record and wait until it has finished (start-up milestones).
    // Must not be called on an io_context worker. Waits at most about twice the call
    // time limit: once in line behind earlier forwards, once for its own call.
    virtual void log(std::string src, std::string content, std::vector<std::string> tags) = 0;
};

}  // namespace kavo::proc_client
