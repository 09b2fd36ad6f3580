/*
 * Connects HTTP handlers that may defer their answer to the inference pool. pool_route runs the
 * route's step on the calling thread; the step either answers at once or yields work, which
 * answer_on_pool queues together with the Responder. The queued task sends the answer itself,
 * while a refused one gives the Responder back and the busy answer is returned instead. Without a
 * pool the work runs inline.
 */
#include "kavo_embedderd/rpc/pool_call.hpp"

#include <utility>

#include "kavo_embedderd/rpc/client_address.hpp"
#include "kavo_embedderd/rpc/inference_pool.hpp"

namespace kavo_embedderd {

namespace {

struct PoolTask {
    PoolWork work;
    kavo::http::Responder later;
    metrics::RequestMeter meter;

    void run() {
        // Nobody waits for this any more (stream reset, connection gone): drop it.
        if (later.cancel_token().cancelled()) {
            meter.finish(metrics::Outcome::Cancelled);
            return later.dismiss();
        }
        const kavo::CancelToken cancel = later.cancel_token();
        later.send(work(cancel));
    }
};

}  // namespace

std::optional<kavo::http::Response> answer_on_pool(InferencePool& pool, kavo::http::Responder& later, PoolWork work,
                                                   const BusyAnswer& busy, const metrics::RequestMeter& meter) {
    auto task = std::make_unique<PoolTask>(PoolTask{std::move(work), std::move(later), meter});
    // The task lives on the heap, so this reference stays valid when its unique_ptr moves into the
    // job; a refused job is left untouched, which lets the Responder be taken back.
    PoolTask& queued = *task;
    InferencePool::Job job = [task = std::move(task)] { task->run(); };
    if (pool.try_submit(job)) return std::nullopt;

    // Not queued: the way back returns to the caller, which answers now.
    later = std::move(queued.later);
    // Frees the refused task only after its Responder has been moved out, since queued refers into
    // it.
    job = nullptr;
    meter.finish(metrics::Outcome::Busy);
    return busy(pool.max_waiting());
}

kavo::http::DeferringHandler pool_route(std::shared_ptr<InferencePool> pool, PoolRouteStep step, BusyAnswer busy,
                                        std::shared_ptr<metrics::RequestMetrics> counts, metrics::Endpoint endpoint) {
    return [pool = std::move(pool), step = std::move(step), busy = std::move(busy), counts = std::move(counts),
            endpoint](const kavo::http::Request& req,
                      kavo::http::Responder& later) -> std::optional<kavo::http::Response> {
        const metrics::RequestMeter meter(counts.get(), endpoint);
        auto first = step(req, client_address(req));
        if (auto* answer = std::get_if<kavo::http::Response>(&first)) {
            meter.finish(metrics::outcome_of_status(answer->status));
            return std::move(*answer);
        }
        // The meter was built from a raw pointer, so the work also holds counts to keep the
        // metrics alive.
        PoolWork work = [work = std::move(std::get<PoolWork>(first)), meter,
                         counts](const kavo::CancelToken& cancel) mutable {
            kavo::http::Response answer = work(cancel);
            // The token is read after the run: a call cancelled midway counts as Cancelled
            // whatever status it produced.
            meter.finish(cancel.cancelled() ? metrics::Outcome::Cancelled : metrics::outcome_of_status(answer.status));
            return answer;
        };
        if (!pool) return work(kavo::CancelToken{});
        return answer_on_pool(*pool, later, std::move(work), busy, meter);
    };
}

}  // namespace kavo_embedderd
