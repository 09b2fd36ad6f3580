#pragma once
// Lock discipline the compiler checks: a mutex type that is a capability, a
// scoped lock, and the annotations that say which members a mutex guards and
// which functions must (or must not) be called with it held. clang's
// -Wthread-safety proves them (scripts/check_thread_safety, run by the test
// suite); other compilers see plain code.
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KAVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KAVO_THREAD_ANNOTATION(x)
#endif

#define KAVO_CAPABILITY(name) KAVO_THREAD_ANNOTATION(capability(name))
#define KAVO_SCOPED_CAPABILITY KAVO_THREAD_ANNOTATION(scoped_lockable)
#define KAVO_GUARDED_BY(mu) KAVO_THREAD_ANNOTATION(guarded_by(mu))
#define KAVO_PT_GUARDED_BY(mu) KAVO_THREAD_ANNOTATION(pt_guarded_by(mu))
#define KAVO_REQUIRES(...) KAVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KAVO_ACQUIRE(...) KAVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KAVO_RELEASE(...) KAVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KAVO_EXCLUDES(...) KAVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace kavo {

// std::mutex as a capability.
class KAVO_CAPABILITY("mutex") Mutex {
public:
    void lock() KAVO_ACQUIRE() { mu_.lock(); }
    void unlock() KAVO_RELEASE() { mu_.unlock(); }

private:
    friend class MutexLock;
    std::mutex mu_;
};

// Holds a Mutex from construction to destruction (or to unlock()). Waiting on
// a condition variable releases and retakes it, so a guarded condition is
// written as a loop around wait() in the locked scope, where the analysis can
// see the lock.
class KAVO_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) KAVO_ACQUIRE(mu) : lock_(mu.mu_) {}
    ~MutexLock() KAVO_RELEASE() = default;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Gives the mutex back early (the destructor then does nothing), and takes
    // it again.
    void unlock() KAVO_RELEASE() { lock_.unlock(); }
    void lock() KAVO_ACQUIRE() { lock_.lock(); }

    void wait(std::condition_variable& cv) { cv.wait(lock_); }
    // False when the deadline passed first.
    bool wait_until(std::condition_variable& cv, std::chrono::steady_clock::time_point deadline) {
        return cv.wait_until(lock_, deadline) == std::cv_status::no_timeout;
    }

private:
    std::unique_lock<std::mutex> lock_;
};

// A value that is only ever touched under a mutex of its own: a record that
// one thread updates and others read whole (progress shown while it is made).
template <typename T>
class Guarded {
public:
    // Run f(value&) under the lock; keep f short and free of I/O.
    template <typename F>
    auto with(F&& f) {
        MutexLock lock(mu_);
        return f(value_);
    }
    T snapshot() const {
        MutexLock lock(mu_);
        return value_;
    }

private:
    mutable Mutex mu_;
    T value_ KAVO_GUARDED_BY(mu_);
};

}  // namespace kavo
