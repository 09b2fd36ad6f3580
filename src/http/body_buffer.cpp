/*
 * Charges a body's bytes to a shared budget before storing them. append takes the charge first and
 * copies second; when either step fails, clear drops the whole body and hands back what was
 * charged for it.
 */
#include "http/body_buffer.hpp"

#include <algorithm>
#include <new>

namespace kavo::http {
namespace {

constexpr std::size_t FIRST_CHUNK = 64 * 1024;
// Capacity above this is given back once the request is over.
constexpr std::size_t RETAINED_CAPACITY = 1u << 20;

}  // namespace

bool ByteBudget::try_charge(std::size_t n) noexcept {
    std::size_t used = used_.load(std::memory_order_acquire);
    do {
        // Subtracting from limit_ keeps the sum from wrapping: with limit_ 100 and used 90, n = 10
        // fits and n = 11 does not.
        if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_acq_rel));
    return true;
}

bool BodyBuffer::append(const char* data, std::size_t n) noexcept {
    if ((answers_ != nullptr && answers_->spent()) || (budget_ != nullptr && !budget_->try_charge(n))) {
        clear();
        return false;
    }
    // Counted before the copy, so that clear() also releases these n bytes when the allocation
    // fails.
    charged_ += n;
    try {
        text_.append(data, n);
    } catch (const std::bad_alloc&) {
        clear();
        return false;
    } catch (const std::length_error&) {
        clear();
        return false;
    }
    return true;
}

void BodyBuffer::reserve_for(std::size_t announced) noexcept {
    try {
        text_.reserve(std::min(announced, FIRST_CHUNK));
    } catch (...) {
        // The appends that follow will find out whether memory is short.
    }
}

void BodyBuffer::clear() noexcept {
    if (budget_ != nullptr && charged_ != 0) budget_->release(charged_);
    charged_ = 0;
    if (text_.capacity() > RETAINED_CAPACITY)
        std::string().swap(text_);
    else
        text_.clear();
}

}  // namespace kavo::http
