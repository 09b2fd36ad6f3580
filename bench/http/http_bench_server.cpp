// A minimal server on our HTTP layer for load tests: POST "/rpc" and GET
// "/health" answer the same small JSON document, as the daemon's health call does.
//
//   http_bench_server [port] [threads]   prints "port N" once listening
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "http/server.hpp"

int main(int argc, char** argv) {
    const unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 0;
    unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;

    static const std::string BODY = R"({"jsonrpc":"2.0","result":{"status":"ok","models":4},"id":1})";
    auto answer = [](const kavo::http::Request&) { return kavo::http::Response{200, "application/json", BODY, {}}; };
    auto router = std::make_shared<kavo::http::Router>();
    router->post("/rpc", answer).get("/health", answer);

    boost::asio::io_context io(static_cast<int>(threads));
    kavo::http::Server server(io, router);
    if (auto st = server.listen({boost::asio::ip::make_address("127.0.0.1"), port}); !st) {
        std::fprintf(stderr, "%s\n", st.error().report().c_str());
        return 1;
    }
    std::printf("port %u\n", static_cast<unsigned>(server.local_endpoints().at(0).port()));
    std::fflush(stdout);

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { server.shutdown(); });
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&] { io.run(); });
    const auto results = server.wait();
    signals.cancel();
    io.stop();
    for (auto& t : workers) t.join();
    return results.empty() || results[0] ? 0 : 1;
}
