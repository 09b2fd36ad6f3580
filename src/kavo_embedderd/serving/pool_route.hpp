#pragma once
// Handing a request's work to the inference threads and answering it later:
// the pattern every route that runs a model follows, so that I/O threads stay
// free and a full queue is answered at once instead of waited on.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/cancel.hpp"
#include "http/types.hpp"
#include "kavo_embedderd/metrics/request_metrics.hpp"

namespace kavo::embedderd::serving {

class InferenceService;

// The way back of one request that is answered off the I/O thread: answers
// once, and counts the request under its endpoint when it does.
class PendingReply {
public:
    PendingReply(kavo::http::Responder later, metrics::RequestMeter meter) : later_(std::move(later)), meter_(meter) {}
    PendingReply(PendingReply&&) noexcept = default;
    PendingReply& operator=(PendingReply&&) noexcept = default;

    // Raised once the client has gone (stream reset, connection closed).
    const kavo::CancelToken& cancel_token() const noexcept { return later_.cancel_token(); }
    bool cancelled() const noexcept { return later_.cancel_token().cancelled(); }
    metrics::RequestMeter& meter() noexcept { return meter_; }

    // Counted as `outcome`, or as cancelled once nobody waits for the answer.
    void send(kavo::http::Response answer, metrics::Outcome outcome);
    // Counted by the answer's HTTP status.
    void send(kavo::http::Response answer);
    // Nobody waits for this any more: counted as cancelled, no answer.
    void drop();
    // Whether an answer can still go this way (not sent, dropped or moved on).
    bool answerable() const noexcept { return static_cast<bool>(later_); }
    // The way back, for a caller that answers itself after all (busy).
    kavo::http::Responder take_back() && { return std::move(later_); }

private:
    kavo::http::Responder later_;
    metrics::RequestMeter meter_;
};

// The work of one request on an inference thread: it answers through the reply,
// then or later (a call of the serving layer may carry the reply on).
using PoolWork = std::move_only_function<void(PendingReply reply)>;

// The answer when the queue is full, given how many calls may wait.
using BusyAnswer = std::function<kavo::http::Response(std::size_t max_waiting)>;

// Queues `work` and returns nothing; when the queue is full the work is
// dropped, `later` stays with the caller and the answer is busy(max_waiting),
// counted as busy. Work whose client has gone by the time a thread takes it is
// dropped without an answer.
std::optional<kavo::http::Response> answer_on_pool(InferenceService& service, kavo::http::Responder& later,
                                                   PoolWork work, const BusyAnswer& busy,
                                                   const metrics::RequestMeter& meter);

// A route's own first step on the I/O thread: the answer now (a refusal, or a
// request cheap enough to answer inline), or the work to queue. `client` is
// the request's client address (client_address()).
using PoolRouteStep =
    std::function<std::variant<kavo::http::Response, PoolWork>(const kavo::http::Request& req, std::string client)>;

// A route whose work runs on `service`'s threads (inline when there is none).
// Every request is counted under `endpoint`, its outcome read from the answer's
// HTTP status.
kavo::http::DeferringHandler pool_route(std::shared_ptr<InferenceService> service, PoolRouteStep step, BusyAnswer busy,
                                        std::shared_ptr<metrics::RequestMetrics> counts, metrics::Endpoint endpoint);

}  // namespace kavo::embedderd::serving
