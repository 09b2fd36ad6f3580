/*
 * Builds the router that the server tests talk to and the signals that let a test steer its slow
 * handler. Handlers run on server threads and record what they see in a shared Observed: the call
 * count is atomic, and the rest is guarded by its mutex. For /slow, the handler announces its
 * entry and then sleeps until the test calls release_slow.
 */
#include "sample_routes.hpp"

namespace kavo::http::test {

void Observed::release_slow() {
    std::lock_guard lock(mu);
    // The flag is never cleared, so later /slow requests on the same Observed return at once.
    slow_release = true;
    cv.notify_all();
}

bool Observed::wait_slow_entered(std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    // The predicate also covers a handler that entered before this call, so no notification can be
    // missed. The result is false when the limit runs out first.
    return cv.wait_for(lock, limit, [&] { return slow_entered; });
}

// The handlers capture seen by reference, so it must outlive the router and any server using it.
Router sample_routes(Observed& seen) {
    Router router;
    router.get("/health", [&seen](const Request&) {
        ++seen.calls;
        return Response{200, "application/json", R"({"ok":true})", {}};
    });
    router.post("/rpc", [&seen](const Request& req) {
        ++seen.calls;
        {
            std::lock_guard lock(seen.mu);
            seen.last_peer = req.peer.address().to_string();
        }
        // Tested first, so that an oversized body gets a 413 and not the "status:body" text.
        if (req.body_status == BodyStatus::TooLarge) return Response{413, "text/plain", "", {}};
        const char* status = req.body_status == BodyStatus::Complete  ? "complete"
                             : req.body_status == BodyStatus::Refused ? "refused"
                                                                      : "read-failed";
        return Response{200, "text/plain", std::string(status) + ":" + std::string(req.body), {}};
    });
    router.get("/big", [&seen](const Request&) {
        ++seen.calls;
        return Response{200, "text/plain", std::string(BIG_ANSWER_BYTES, 'z'), {}};
    });
    router.get("/slow", [&seen](const Request&) {
        ++seen.calls;
        std::unique_lock lock(seen.mu);
        seen.slow_entered = true;
        seen.cv.notify_all();
        // Waiting gives up the mutex, which lets release_slow take it. After ten seconds the
        // handler answers anyway, so a failed test cannot block the server's shutdown forever.
        seen.cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.slow_release; });
        return Response{200, "text/plain", "done", {}};
    });
    return router;
}

}  // namespace kavo::http::test
