#include "kavo_embedderd/rpc/pool_call.hpp"

#include <utility>

#include "kavo_embedderd/rpc/client_address.hpp"
#include "kavo_embedderd/rpc/inference_pool.hpp"

namespace kavo_embedderd {

namespace {

struct PoolTask {
    PoolWork work;
    kavo::http::Responder later;

    void run() {
        // Nobody waits for this any more (stream reset, connection gone): drop it.
        if (later.cancel_token().cancelled()) return later.dismiss();
        const kavo::CancelToken cancel = later.cancel_token();
        later.send(work(cancel));
    }
};

}  // namespace

std::optional<kavo::http::Response> answer_on_pool(InferencePool& pool, kavo::http::Responder& later, PoolWork work,
                                                   const BusyAnswer& busy) {
    auto task = std::make_unique<PoolTask>(PoolTask{std::move(work), std::move(later)});
    PoolTask& queued = *task;
    InferencePool::Job job = [task = std::move(task)] { task->run(); };
    if (pool.try_submit(job)) return std::nullopt;

    // Not queued: the way back returns to the caller, which answers now.
    later = std::move(queued.later);
    job = nullptr;
    return busy(pool.max_waiting());
}

kavo::http::DeferringHandler pool_route(std::shared_ptr<InferencePool> pool, PoolRouteStep step, BusyAnswer busy) {
    return [pool = std::move(pool), step = std::move(step), busy = std::move(busy)](
               const kavo::http::Request& req, kavo::http::Responder& later) -> std::optional<kavo::http::Response> {
        auto first = step(req, client_address(req));
        if (auto* answer = std::get_if<kavo::http::Response>(&first)) return std::move(*answer);
        auto& work = std::get<PoolWork>(first);
        if (!pool) return work(kavo::CancelToken{});
        return answer_on_pool(*pool, later, std::move(work), busy);
    };
}

}  // namespace kavo_embedderd
