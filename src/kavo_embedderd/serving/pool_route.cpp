/*
 * Passes a request's way back from the I/O thread to a pool thread and, if the queue refuses the
 * job, back again. The handler runs the route's first step at once and either returns its answer
 * or hands the work to answer_on_pool. The queued job then moves the reply into the work, which
 * answers through it.
 */
#include "kavo_embedderd/serving/pool_route.hpp"

#include <utility>

#include "kavo_embedderd/serving/client_address.hpp"
#include "kavo_embedderd/serving/inference_service.hpp"

namespace kavo::embedderd::serving {

void PendingReply::send(kavo::http::Response answer, metrics::Outcome outcome) {
    // Counted before the answer goes out, so the numbers already include the request when the
    // client reads it.
    meter_.finish(cancelled() ? metrics::Outcome::Cancelled : outcome);
    later_.send(std::move(answer));
}

void PendingReply::send(kavo::http::Response answer) {
    // Read before the move below, which may leave `answer` without its status.
    const metrics::Outcome outcome = metrics::outcome_of_status(answer.status);
    send(std::move(answer), outcome);
}

void PendingReply::drop() {
    meter_.finish(metrics::Outcome::Cancelled);
    later_.dismiss();
}

std::optional<kavo::http::Response> answer_on_pool(InferenceService& service, kavo::http::Responder& later,
                                                   PoolWork work, const BusyAnswer& busy,
                                                   const metrics::RequestMeter& meter) {
    struct Task {
        PoolWork work;
        std::optional<PendingReply> reply;
    };
    // The reply sits in a shared task and not in the job itself, so that it can still be reached
    // here after a refusal.
    auto task = std::make_shared<Task>(Task{std::move(work), PendingReply(std::move(later), meter)});
    RunScheduler::Job job = [task] {
        PendingReply reply = std::move(*task->reply);
        task->reply.reset();
        if (reply.cancelled()) return reply.drop();
        PoolWork work = std::move(task->work);
        work(std::move(reply));
    };
    // Once queued, the task belongs to the pool thread and must not be touched here.
    if (service.run(job)) return std::nullopt;

    // Not queued: the way back returns to the caller, which answers now.
    later = std::move(*task->reply).take_back();
    meter.finish(metrics::Outcome::Busy);
    return busy(service.max_waiting());
}

kavo::http::DeferringHandler pool_route(std::shared_ptr<InferenceService> service, PoolRouteStep step, BusyAnswer busy,
                                        std::shared_ptr<metrics::RequestMetrics> counts, metrics::Endpoint endpoint) {
    return [service = std::move(service), step = std::move(step), busy = std::move(busy), counts = std::move(counts),
            endpoint](const kavo::http::Request& req,
                      kavo::http::Responder& later) -> std::optional<kavo::http::Response> {
        const metrics::RequestMeter meter(counts.get(), endpoint);
        auto first = step(req, client_address(req));
        if (auto* answer = std::get_if<kavo::http::Response>(&first)) {
            meter.finish(metrics::outcome_of_status(answer->status));
            return std::move(*answer);
        }
        PoolWork work = std::move(std::get<PoolWork>(first));
        if (!service) {
            // Inline: the work answers through a way back of its own, read here.
            std::optional<kavo::http::Response> answer;
            // The callback writes to the local `answer`, so inline work has to answer before it
            // returns.
            kavo::http::Responder here([&answer](kavo::http::Response r) { answer = std::move(r); }, {});
            work(PendingReply(std::move(here), meter));
            if (!answer) {
                // The work ended without answering, for example through drop(). Returning nothing
                // would tell the caller that an answer follows through `later`.
                answer.emplace();
                answer->status = 500;
            }
            return answer;
        }
        return answer_on_pool(*service, later, std::move(work), busy, meter);
    };
}

}  // namespace kavo::embedderd::serving
