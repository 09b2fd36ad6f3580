#pragma once
// The router the server tests run against, and what its handlers observed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "http/router.hpp"

namespace kavo::http::test {

struct Observed {
    std::atomic<int> calls{0};
    std::mutex mu;
    std::condition_variable cv;
    bool slow_entered = false;  // guarded by mu
    bool slow_release = false;  // guarded by mu
    std::string last_peer;      // guarded by mu

    void release_slow();
    bool wait_slow_entered(std::chrono::seconds limit);
};

// GET /health   {"ok":true}
// POST /rpc     200 "<body_status>:<body>" (413 with an empty body for TooLarge)
// GET /big      200 with BIG_ANSWER_BYTES of 'z'
// GET /slow     blocks until release_slow(), then 200 "done"
inline constexpr std::size_t BIG_ANSWER_BYTES = 16u << 20;  // more than the kernel's socket buffers hold

Router sample_routes(Observed& seen);

}  // namespace kavo::http::test
