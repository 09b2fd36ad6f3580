/*
 * Drives an awaitable on an io_context of its own and hands the value, or the exception thrown,
 * back to the caller.
 */
#pragma once
// Running one coroutine to completion.
#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace kavo_test {

template <typename T>
T run_sync(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    // Optional, so T needs no default constructor.
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

}  // namespace kavo_test
