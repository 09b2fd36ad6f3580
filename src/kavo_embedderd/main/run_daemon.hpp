#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/result.hpp"
#include "kavo_embedderd/config/settings.hpp"

namespace kavo::embedderd {

// The daemon's top-level routine: logging, start-up listeners, download,
// model loading, readiness, the switch to the final listeners, then serving
// until SIGINT or SIGTERM. Runs on the main thread; `io` is run by the worker
// threads and `blocking` takes the long start-up jobs.
kavo::Status run_daemon(boost::asio::io_context& io, boost::asio::thread_pool& blocking,
                        const config::Settings& settings);

}  // namespace kavo::embedderd
