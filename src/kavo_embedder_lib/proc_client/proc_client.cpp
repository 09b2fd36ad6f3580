/*
 * Decides once whether records are forwarded or discarded. connect() probes the socket on the
 * calling thread; success wraps the reached client in a ForwardingClient, while failure is logged
 * at debug level and yields a StandaloneClient, so callers get a usable object in both cases.
 */
#include "kavo_embedder_lib/proc_client/proc_client.hpp"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>

#include "common/result.hpp"
#include "kavo_embedder_lib/proc_client/forwarding_client.hpp"
#include "kavo_embedder_lib/proc_client/log_target.hpp"
#include "kavo_embedder_lib/proc_client/socket_path.hpp"
#include "log/log.hpp"

namespace kavo::proc_client {

namespace {

namespace asio = boost::asio;
using kavo::proc_sdk::KavoProcRPCAPIClient;

class StandaloneClient final : public ProcClient {
public:
    bool connected() const override { return false; }
    void log_async(std::string, std::string, std::vector<std::string>, std::function<void()> done) override {
        // Nothing is sent, so the callback runs at once on the caller's thread; code waiting for
        // it is not left hanging.
        if (done) done();
    }
    void log(std::string, std::string, std::vector<std::string>) override {}
};

void debug(const ProcClientOptions& options, const std::string& text) {
    KLOG_DEBUG(LOG_TARGET, "{}", text);
    if (options.debug_observer) options.debug_observer(text);
}

// The probe runs on a private loop on the calling thread, so start-up does not
// depend on the shared loop's workers being up yet.
kavo::Result<KavoProcRPCAPIClient> probe(const std::string& path, std::chrono::milliseconds limit) {
    asio::io_context here;
    std::optional<kavo::Result<KavoProcRPCAPIClient>> outcome;
    // The coroutine reaches path, limit and outcome through this lambda object, so the lambda must
    // outlive it. It does, as run() below finishes the work before the function returns.
    auto attempt = [&]() -> asio::awaitable<void> {
        auto reached = co_await KavoProcRPCAPIClient::connect_socket(path, limit);
        if (reached)
            outcome.emplace(std::move(*reached));
        else
            outcome.emplace(kavo::fail(reached.error().render()));
    };
    // Stays the reported reason when the attempt throws something that is not a std::exception;
    // otherwise the exception's text replaces it.
    std::string failure = "probe did not finish";
    asio::co_spawn(here, attempt(), [&](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            failure = ex.what();
        } catch (...) {
        }
    });
    try {
        here.run();
    } catch (const std::exception& ex) {
        failure = ex.what();
    }
    // An outcome set by the attempt, success or error, takes precedence over the failure text.
    if (outcome) return std::move(*outcome);
    return kavo::fail(failure);
}

}  // namespace

std::shared_ptr<ProcClient> ProcClient::standalone() { return std::make_shared<StandaloneClient>(); }

std::shared_ptr<ProcClient> ProcClient::connect(asio::io_context& io, std::string socket_path,
                                                ProcClientOptions options) {
    auto client = probe(socket_path, options.call_time_limit);
    if (!client) {
        // An unreachable manager is not an error for the caller: the reason goes to the debug
        // record and the observer.
        debug(options, "kavo_proc not available at " + socket_path + ": " + client.error().message() +
                           " \u2014 running standalone");
        return standalone();
    }
    // Must come before the return below, which moves the options, observer included, into the
    // client.
    debug(options, "Connected to kavo_proc at " + socket_path);
    return std::make_shared<ForwardingClient>(io, std::make_shared<const KavoProcRPCAPIClient>(std::move(*client)),
                                              std::move(options));
}

}  // namespace kavo::proc_client
