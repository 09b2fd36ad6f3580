#pragma once
// Optional link to the local process manager. Connected or standalone is decided
// once, at start-up; forwards are sent one at a time, in the order they arrive.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace kavo_embedder_lib::proc_client {

class ProcClient {
public:
    // Probe the process manager's socket (KAVO_PROC_SOCKET, else
    // "{HOME or /tmp}/kavo/var/sockets/kavo_proc/rpc.sock"). Unreachable: standalone.
    // Blocks the calling thread, which must not be an io_context worker.
    static std::shared_ptr<ProcClient> connect(boost::asio::io_context& io);
    // A client that never forwards anything.
    static std::shared_ptr<ProcClient> standalone();

    virtual ~ProcClient() = default;
    virtual bool connected() const = 0;

    // Forward one record with "logs.insert" in the background; never blocks.
    // `done` (optional) runs once the forward has finished, delivered or not.
    virtual void log_async(std::string src, std::string content, std::vector<std::string> tags,
                           std::function<void()> done = {}) = 0;

    // Forward one record and wait until it has finished (start-up milestones).
    // Must not be called on an io_context worker.
    virtual void log(std::string src, std::string content, std::vector<std::string> tags) = 0;
};

}  // namespace kavo_embedder_lib::proc_client
