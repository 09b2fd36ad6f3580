/*
 * Counts requests, durations and tokens in arrays of atomics. Writers go through count, which also
 * feeds the endpoint's histogram, and add_tokens; a scrape reads the same atomics through
 * requests, durations and tokens. Nothing ties one counter to another, so a reader may see a
 * request counted before its duration is.
 */
#include "kavo_embedderd/metrics/request_metrics.hpp"

namespace kavo::embedderd::metrics {

namespace {

// The bucket bounds in whole nanoseconds, so that an observation compares integers.
constexpr std::array<std::int64_t, DURATION_BOUNDS.size()> BOUNDS_NS = [] {
    std::array<std::int64_t, DURATION_BOUNDS.size()> out{};
    // The cast truncates, so 0.5 is added to round to the nearest nanosecond: 0.0005 becomes
    // 500000, even if the product falls just short of it.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int64_t>(DURATION_BOUNDS[i] * 1e9 + 0.5);
    return out;
}();

// Enough because no counter is used to publish other data; each addition is still atomic and none
// is lost.
constexpr auto RELAXED = std::memory_order_relaxed;

}  // namespace

// 429 and 503 are tested before the ranges that would otherwise claim them as invalid or error.
// Cancelled is never returned, since no status stands for it.
Outcome outcome_of_status(unsigned status) noexcept {
    if (status >= 200 && status < 300) return Outcome::Ok;
    if (status == 429 || status == 503) return Outcome::Busy;
    if (status >= 400 && status < 500) return Outcome::Invalid;
    return Outcome::Error;
}

void DurationHistogram::observe(std::chrono::nanoseconds d) noexcept {
    // A negative duration counts as 0; cast to unsigned for the sum, it would wrap to a huge
    // value.
    const std::int64_t ns = d.count() < 0 ? 0 : d.count();
    // Bounds are inclusive: exactly 1 ms stops at index 1, one nanosecond more goes to index 2,
    // and anything over 30 s ends at index 15, the extra last bucket.
    std::size_t bucket = 0;
    while (bucket < BOUNDS_NS.size() && ns > BOUNDS_NS[bucket]) ++bucket;
    buckets_[bucket].fetch_add(1, RELAXED);
    sum_ns_.fetch_add(static_cast<std::uint64_t>(ns), RELAXED);
}

DurationHistogram::Snapshot DurationHistogram::snapshot() const noexcept {
    Snapshot s;
    for (std::size_t i = 0; i < buckets_.size(); ++i) s.buckets[i] = buckets_[i].load(RELAXED);
    s.sum_seconds = static_cast<double>(sum_ns_.load(RELAXED)) / 1e9;
    return s;
}

void RequestMetrics::count(Endpoint e, Outcome o, std::chrono::nanoseconds elapsed) noexcept {
    const auto i = static_cast<std::size_t>(e);
    requests_[i][static_cast<std::size_t>(o)].fetch_add(1, RELAXED);
    durations_[i].observe(elapsed);
}

void RequestMetrics::add_tokens(kavo::catalogue::EmbedderModel model, std::uint64_t tokens) noexcept {
    tokens_[static_cast<std::size_t>(model)].fetch_add(tokens, RELAXED);
}

std::uint64_t RequestMetrics::requests(Endpoint e, Outcome o) const noexcept {
    return requests_[static_cast<std::size_t>(e)][static_cast<std::size_t>(o)].load(RELAXED);
}

DurationHistogram::Snapshot RequestMetrics::durations(Endpoint e) const noexcept {
    return durations_[static_cast<std::size_t>(e)].snapshot();
}

std::uint64_t RequestMetrics::tokens(kavo::catalogue::EmbedderModel model) const noexcept {
    return tokens_[static_cast<std::size_t>(model)].load(RELAXED);
}

}  // namespace kavo::embedderd::metrics
