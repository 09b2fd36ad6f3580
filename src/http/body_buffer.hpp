#pragma once
// Bytes held in memory for clients, charged against budgets for the whole
// server, so that many clients sending large bodies at once, or many clients
// that do not read their answers, cannot make the process hold more than the
// operator allowed. A body that does not fit (or whose memory cannot be had),
// or that arrives while the answers waiting for their clients have spent their
// own budget, is dropped and its request refused; nothing else is affected.
#include <atomic>
#include <cstddef>
#include <string>

namespace kavo::http {

class ByteBudget {
public:
    explicit ByteBudget(std::size_t limit) noexcept : limit_(limit) {}

    // Charges `n` when it fits; false (nothing charged) when it does not.
    bool try_charge(std::size_t n) noexcept;
    // Charges `n` whether it fits or not: for bytes that exist already.
    void charge(std::size_t n) noexcept { used_.fetch_add(n, std::memory_order_acq_rel); }
    void release(std::size_t n) noexcept { used_.fetch_sub(n, std::memory_order_acq_rel); }
    std::size_t used() const noexcept { return used_.load(std::memory_order_acquire); }
    bool spent() const noexcept { return used() >= limit_; }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// Bytes charged to a budget for as long as this object holds them. Move-only.
class BudgetCharge {
public:
    BudgetCharge() noexcept = default;
    BudgetCharge(ByteBudget& budget, std::size_t n) noexcept : budget_(&budget), n_(n) { budget.charge(n); }
    BudgetCharge(BudgetCharge&& other) noexcept : budget_(other.budget_), n_(other.n_) { other.n_ = 0; }
    BudgetCharge& operator=(BudgetCharge&& other) noexcept {
        if (this != &other) {
            reset();
            budget_ = other.budget_;
            n_ = other.n_;
            other.n_ = 0;
        }
        return *this;
    }
    BudgetCharge(const BudgetCharge&) = delete;
    BudgetCharge& operator=(const BudgetCharge&) = delete;
    ~BudgetCharge() { reset(); }

    void reset() noexcept {
        if (n_ != 0) budget_->release(n_);
        n_ = 0;
    }

private:
    ByteBudget* budget_ = nullptr;
    std::size_t n_ = 0;
};

class BodyBuffer {
public:
    // `answers`, when given, is the budget of answers waiting for their clients:
    // while it is spent no body is taken.
    explicit BodyBuffer(ByteBudget* budget, const ByteBudget* answers = nullptr) noexcept
        : budget_(budget), answers_(answers) {}
    ~BodyBuffer() { clear(); }
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;

    // False when a budget is spent or memory ran out; the body is then dropped.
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
    ByteBudget* budget_;
    const ByteBudget* answers_;
    std::string text_;
    std::size_t charged_ = 0;
};

}  // namespace kavo::http
