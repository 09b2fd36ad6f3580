#pragma once
// Runs one job on the blocking pool and waits for it from the calling thread.
// An exception escaping the job is its abnormal end, reported as the error.
#include <exception>
#include <future>
#include <string>
#include <type_traits>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/result.hpp"

namespace kavo::embedderd {

template <typename F>
auto run_blocking(boost::asio::thread_pool& pool, F job) -> kavo::Result<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> task(std::move(job));
    auto fut = task.get_future();
    boost::asio::post(pool, std::move(task));
    try {
        if constexpr (std::is_void_v<R>) {
            fut.get();
            return {};
        } else {
            return fut.get();
        }
    } catch (const std::exception& e) {
        return kavo::fail(std::string(e.what()));
    } catch (...) {
        return kavo::fail("unknown failure");
    }
}

}  // namespace kavo::embedderd
