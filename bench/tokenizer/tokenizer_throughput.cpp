// Single-thread encode throughput of our tokenizer on a corpus: one encode call per text, repeated
// until the time budget is spent. Prints one JSON line: {"tokens":..,"seconds":..,"tokens_per_second":..}.
// Usage: tokenizer_throughput <tokenizer.json> <corpus.json (array of strings)> [seconds]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizers/tokenizer.hpp"

namespace {

std::string read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <tokenizer.json> <corpus.json> [seconds]\n", argv[0]);
        return 2;
    }
    const double budget = argc > 3 ? std::stod(argv[3]) : 3.0;
    auto tok = kavo::tokenizers::Tokenizer::from_json(read_all(argv[1]));
    if (!tok) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], tok.error().message().c_str());
        return 1;
    }
    std::vector<std::string> corpus;
    try {
        corpus = nlohmann::json::parse(read_all(argv[2])).get<std::vector<std::string>>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot read corpus %s: %s\n", argv[2], e.what());
        return 1;
    }

    using Clock = std::chrono::steady_clock;
    // One warm-up pass fills the per-thread scratch buffers.
    for (const auto& text : corpus) (void)tok->encode(text, std::nullopt);
    std::size_t tokens = 0;
    std::size_t passes = 0;
    const auto start = Clock::now();
    double elapsed = 0.0;
    do {
        for (const auto& text : corpus) {
            auto e = tok->encode(text, std::nullopt);
            if (!e) {
                std::fprintf(stderr, "encode failed: %s\n", e.error().message().c_str());
                return 1;
            }
            tokens += e->size();
        }
        ++passes;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < budget);
    std::printf("{\"tokens\":%zu,\"passes\":%zu,\"seconds\":%.3f,\"tokens_per_second\":%.0f}\n", tokens, passes,
                elapsed, static_cast<double>(tokens) / elapsed);
    return 0;
}
