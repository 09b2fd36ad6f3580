#pragma once
// Request bodies held in memory, charged against one budget for the whole
// server, so that many clients sending large bodies at once cannot make the
// process hold more than the operator allowed. A body that does not fit (or
// whose memory cannot be had) is dropped and its request refused; nothing
// else is affected.
#include <atomic>
#include <cstddef>
#include <string>

namespace kavo::http {

class BodyBudget {
public:
    explicit BodyBudget(std::size_t limit) noexcept : limit_(limit) {}

    bool try_charge(std::size_t n) noexcept;
    void release(std::size_t n) noexcept { used_.fetch_sub(n, std::memory_order_acq_rel); }
    std::size_t used() const noexcept { return used_.load(std::memory_order_acquire); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

class BodyBuffer {
public:
    explicit BodyBuffer(BodyBudget* budget) noexcept : budget_(budget) {}
    ~BodyBuffer() { clear(); }
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;

    // False when the budget is spent or memory ran out; the body is then dropped.
    [[nodiscard]] bool append(const char* data, std::size_t n) noexcept;
    // Room for a body of the announced length, up to a modest first chunk: an
    // announced length is only a claim.
    void reserve_for(std::size_t announced) noexcept;
    // Releases the charge; the bytes go too, but the capacity is kept for the
    // next request unless it is large.
    void clear() noexcept;

    std::string& text() noexcept { return text_; }
    const std::string& text() const noexcept { return text_; }
    std::size_t size() const noexcept { return text_.size(); }

private:
    BodyBudget* budget_;
    std::string text_;
    std::size_t charged_ = 0;
};

}  // namespace kavo::http
