#pragma once
// What the final router counts: requests by route, method and outcome, their
// durations, and the tokens each embedder was given. Every series is a relaxed
// atomic in an array fixed at compile time, so counting takes no lock and the
// label values stay a small known set whatever clients send.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kavo_embedder_lib/catalogue/catalogue.hpp"

namespace kavo::embedderd::metrics {

// Every endpoint a request counts under, one line each: its name in code, the
// route it came by and the method it asked for. The Endpoint enum, the count
// and the label values are all made from this list, so an endpoint is added
// by adding its line. JSON-RPC names that are not the service's own count as
// method "other" (RpcOther), as do bodies that never named a method.
#define KAVO_METRICS_ENDPOINTS(ENDPOINT)            \
    ENDPOINT(RpcInfo, "/rpc", "info")               \
    ENDPOINT(RpcHealth, "/rpc", "health")           \
    ENDPOINT(RpcEmbed, "/rpc", "embed")             \
    ENDPOINT(RpcRerank, "/rpc", "rerank")           \
    ENDPOINT(RpcOther, "/rpc", "other")             \
    ENDPOINT(Embeddings, "/v1/embeddings", "embed") \
    ENDPOINT(Rerank, "/v1/rerank", "rerank")        \
    ENDPOINT(Models, "/v1/models", "models")        \
    ENDPOINT(Health, "/health", "health")           \
    ENDPOINT(Metrics, "/metrics", "metrics")

enum class Endpoint : std::uint8_t {
#define KAVO_ENDPOINT_ID(id, route, method) id,
    KAVO_METRICS_ENDPOINTS(KAVO_ENDPOINT_ID)
#undef KAVO_ENDPOINT_ID
};

struct EndpointLabels {
    std::string_view route;
    std::string_view method;
};

// The labels of every endpoint, indexed by Endpoint.
inline constexpr std::array ENDPOINT_LABELS = {
#define KAVO_ENDPOINT_LABELS(id, route, method) EndpointLabels{route, method},
    KAVO_METRICS_ENDPOINTS(KAVO_ENDPOINT_LABELS)
#undef KAVO_ENDPOINT_LABELS
};
inline constexpr std::size_t ENDPOINT_COUNT = ENDPOINT_LABELS.size();

constexpr EndpointLabels labels(Endpoint e) noexcept { return ENDPOINT_LABELS[static_cast<std::size_t>(e)]; }

// How a request ended, one line each, as the enum and the label values are made:
//   ok         answered with a result;
//   invalid    refused as the client's fault (malformed, unknown method or
//              model, bad parameters, too large);
//   busy       refused for now (queue full, bodies over budget, not ready);
//   error      it ran and failed on our side (inference or internal error);
//   cancelled  the client left before the answer.
#define KAVO_METRICS_OUTCOMES(OUTCOME) \
    OUTCOME(Ok, "ok")                  \
    OUTCOME(Invalid, "invalid")        \
    OUTCOME(Busy, "busy")              \
    OUTCOME(Error, "error")            \
    OUTCOME(Cancelled, "cancelled")

enum class Outcome : std::uint8_t {
#define KAVO_OUTCOME_ID(id, name) id,
    KAVO_METRICS_OUTCOMES(KAVO_OUTCOME_ID)
#undef KAVO_OUTCOME_ID
};

// The label value of every outcome, indexed by Outcome.
inline constexpr std::array OUTCOME_NAMES = {
#define KAVO_OUTCOME_NAME(id, name) std::string_view(name),
    KAVO_METRICS_OUTCOMES(KAVO_OUTCOME_NAME)
#undef KAVO_OUTCOME_NAME
};
inline constexpr std::size_t OUTCOME_COUNT = OUTCOME_NAMES.size();

constexpr std::string_view outcome_name(Outcome o) noexcept { return OUTCOME_NAMES[static_cast<std::size_t>(o)]; }

// The outcome an HTTP answer stands for: 2xx ok, 429 and 503 busy, other 4xx
// invalid, anything else error.
Outcome outcome_of_status(unsigned status) noexcept;

// Upper bounds of the duration buckets, in seconds; the last bucket (+Inf) is
// implicit. From a millisecond health probe to a long rerank under load.
inline constexpr std::array<double, 15> DURATION_BOUNDS = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                           0.25,   0.5,   1.0,    2.5,   5.0,  10.0,  30.0};

class DurationHistogram {
public:
    void observe(std::chrono::nanoseconds d) noexcept;

    struct Snapshot {
        // Observations per bucket, not cumulative; the last is above every bound.
        std::array<std::uint64_t, DURATION_BOUNDS.size() + 1> buckets{};
        double sum_seconds = 0.0;
    };
    // Each value read on its own: a scrape during traffic may see an
    // observation in its bucket and not yet in the sum.
    Snapshot snapshot() const noexcept;

private:
    std::array<std::atomic<std::uint64_t>, DURATION_BOUNDS.size() + 1> buckets_{};
    std::atomic<std::uint64_t> sum_ns_{0};
};

class RequestMetrics {
public:
    void count(Endpoint e, Outcome o, std::chrono::nanoseconds elapsed) noexcept;
    void add_tokens(kavo::catalogue::EmbedderModel model, std::uint64_t tokens) noexcept;

    std::uint64_t requests(Endpoint e, Outcome o) const noexcept;
    DurationHistogram::Snapshot durations(Endpoint e) const noexcept;
    std::uint64_t tokens(kavo::catalogue::EmbedderModel model) const noexcept;

private:
    std::array<std::array<std::atomic<std::uint64_t>, OUTCOME_COUNT>, ENDPOINT_COUNT> requests_{};
    std::array<DurationHistogram, ENDPOINT_COUNT> durations_{};
    std::array<std::atomic<std::uint64_t>, kavo::catalogue::ALL_MODELS.size()> tokens_{};
};

// One request from the moment its route took it: counted once, by finish(),
// with the time since start. Without metrics nothing is counted.
class RequestMeter {
public:
    RequestMeter(RequestMetrics* metrics, Endpoint endpoint) noexcept
        : metrics_(metrics), endpoint_(endpoint), started_(std::chrono::steady_clock::now()) {}

    // The method became known (a JSON-RPC body was parsed).
    void set_endpoint(Endpoint e) noexcept { endpoint_ = e; }
    void finish(Outcome o) const noexcept {
        if (metrics_) metrics_->count(endpoint_, o, std::chrono::steady_clock::now() - started_);
    }

private:
    RequestMetrics* metrics_;
    Endpoint endpoint_;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace kavo::embedderd::metrics
