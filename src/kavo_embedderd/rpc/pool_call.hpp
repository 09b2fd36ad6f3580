#pragma once
// Handing a request's work to the inference pool and answering it later: the
// pattern every route that runs a model follows, so that I/O threads stay free
// and a full queue is answered at once instead of waited on.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/cancel.hpp"
#include "http/types.hpp"
#include "kavo_embedderd/metrics/request_metrics.hpp"

namespace kavo_embedderd {

class InferencePool;

// The work of one request: runs once on a pool thread and returns the answer.
// The token is raised once the client has gone; the work may stop early.
using PoolWork = std::move_only_function<kavo::http::Response(const kavo::CancelToken&)>;

// The answer when the queue is full, given how many calls may wait.
using BusyAnswer = std::function<kavo::http::Response(std::size_t max_waiting)>;

// Queues `work`, whose answer goes out through `later`, and returns nothing.
// When the pool's queue is full the work is dropped, `later` stays with the
// caller and the answer is busy(max_waiting). Work whose client has gone by the
// time a thread takes it is dropped without an answer. `meter` counts the
// request in those two cases (busy, cancelled); the work counts the answers it
// gives, and keeps the meter's metrics alive.
std::optional<kavo::http::Response> answer_on_pool(InferencePool& pool, kavo::http::Responder& later, PoolWork work,
                                                   const BusyAnswer& busy, const metrics::RequestMeter& meter);

// A route's own first step on the I/O thread: the answer now (a refusal, or a
// request cheap enough to answer inline), or the work to queue. `client` is
// the request's client address (client_address()).
using PoolRouteStep = std::function<std::variant<kavo::http::Response, PoolWork>(const kavo::http::Request& req,
                                                                                  std::string client)>;

// A route whose work runs on `pool` (inline when there is none). Every request
// is counted under `endpoint`, its outcome read from the answer's HTTP status.
kavo::http::DeferringHandler pool_route(std::shared_ptr<InferencePool> pool, PoolRouteStep step, BusyAnswer busy,
                                        std::shared_ptr<metrics::RequestMetrics> counts, metrics::Endpoint endpoint);

}  // namespace kavo_embedderd
