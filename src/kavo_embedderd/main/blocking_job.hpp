#pragma once
// Runs one job on the blocking pool and waits for it from the calling thread.
// An exception escaping the job is its abnormal end, reported as the error text.
#include <exception>
#include <expected>
#include <future>
#include <string>
#include <type_traits>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kavo_embedderd {

template <typename F>
auto run_blocking(boost::asio::thread_pool& pool, F job) -> std::expected<std::invoke_result_t<F>, std::string> {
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
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string("unknown failure"));
    }
}

}  // namespace kavo_embedderd
