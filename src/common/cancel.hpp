#pragma once
// A flag raised once nobody waits for a piece of work any more (the client reset
// its stream or closed its connection). Work that takes long looks at it between
// steps and stops early; a default-made token is never raised. Copies share the
// flag, so the waiting side keeps one and hands another to the work.
#include <atomic>
#include <memory>

namespace kavo {

class CancelToken {
public:
    CancelToken() = default;

    static CancelToken make() {
        CancelToken t;
        t.flag_ = std::make_shared<std::atomic<bool>>(false);
        return t;
    }

    bool cancelled() const noexcept { return flag_ && flag_->load(std::memory_order_acquire); }
    void cancel() const noexcept {
        if (flag_) flag_->store(true, std::memory_order_release);
    }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace kavo
