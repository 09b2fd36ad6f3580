#pragma once
// A count that any thread adds to and any thread reads, without a lock: how a
// library tells whoever shows its figures (the daemon's /metrics) about the
// events it rides out, a cache it could not use, say, without knowing who
// that is. The owner outlives every user it hands the counter to.
#include <atomic>
#include <cstdint>

namespace kavo {

class Counter {
public:
    void add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

// Adds to the counter when there is one; a caller that was given none counts nothing.
inline void count(Counter* counter, std::uint64_t n = 1) noexcept {
    if (counter) counter->add(n);
}

}  // namespace kavo
