// Concurrent clients against a running daemon: each client holds one
// keep-alive HTTP/1.1 connection and sends one-text `embed` calls back to back,
// the texts taken in list order across all clients. bench/inference/concurrency.py
// drives it and prints one JSON object per run.
//
//   load_clients <port> <corpus.json> <list> <quality> <clients> <warmup_s> <seconds>
//
// Calls answered during the warm-up are not counted. Every call of the timed
// window counts, with its latency from send to the last byte of the answer;
// an answer that is not a result (busy, an error) counts as an error.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct ClientTally {
    std::vector<double> ms;
    std::size_t errors = 0;
};

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: see the head of bench/inference/load_clients.cpp\n");
        return 2;
    }
    try {
        const int port = std::stoi(argv[1]);
        std::ifstream in(argv[2]);
        if (!in) throw std::runtime_error(std::string("cannot read ") + argv[2]);
        const json corpus = json::parse(in);
        const int quality = std::stoi(argv[4]);
        const auto clients = static_cast<std::size_t>(std::stoul(argv[5]));
        const double warmup_s = std::stod(argv[6]);
        const double seconds = std::stod(argv[7]);

        // Request bodies made before any timing starts.
        std::vector<std::string> bodies;
        for (const auto& text : corpus.at(argv[3]))
            bodies.push_back(json{{"jsonrpc", "2.0"},
                                  {"id", 1},
                                  {"method", "embed"},
                                  {"params", {{"texts", json::array({text})}, {"quality", quality}}}}
                                 .dump());
        if (bodies.empty()) throw std::runtime_error("empty text list");

        std::atomic<std::size_t> next{0};
        std::vector<ClientTally> tallies(clients);
        const auto start = Clock::now();
        const auto counted_from =
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup_s));
        const auto until =
            counted_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        std::vector<std::thread> threads;
        std::atomic<bool> failed{false};
        for (std::size_t c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                try {
                    kavo_bench::HttpClient http(port);
                    ClientTally& tally = tallies[c];
                    for (;;) {
                        const auto t0 = Clock::now();
                        if (t0 >= until) break;
                        const auto& body = bodies[next.fetch_add(1, std::memory_order_relaxed) % bodies.size()];
                        auto reply = http.post("/rpc", body);
                        const auto t1 = Clock::now();
                        if (t0 < counted_from) continue;
                        tally.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                        if (reply.status != 200 || reply.body.find("\"result\"") == std::string::npos) ++tally.errors;
                    }
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "load_clients: client %zu: %s\n", c, e.what());
                    failed = true;
                }
            });
        }
        for (auto& t : threads) t.join();
        if (failed) return 1;

        // A call that started in the window and ended after it still counts: the
        // window is taken to end with the last answer.
        std::vector<double> all;
        std::size_t errors = 0;
        for (auto& t : tallies) {
            all.insert(all.end(), t.ms.begin(), t.ms.end());
            errors += t.errors;
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - counted_from).count();
        std::sort(all.begin(), all.end());
        std::printf("%s\n", json{{"bench", "clients"},
                                 {"list", argv[3]},
                                 {"quality", quality},
                                 {"clients", clients},
                                 {"calls", all.size()},
                                 {"errors", errors},
                                 {"seconds", elapsed},
                                 {"per_second", static_cast<double>(all.size()) / elapsed},
                                 {"p50_ms", percentile(all, 0.50)},
                                 {"p99_ms", percentile(all, 0.99)}}
                                .dump()
                                .c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "load_clients: %s\n", e.what());
        return 1;
    }
    return 0;
}
