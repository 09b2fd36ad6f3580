/*
 * Tracks live connections and listeners under one mutex and drives eviction, timeouts, shutdown
 * and the final wait from that registry. Connections are raw pointers that leave in their
 * destructor, so an owning reference is taken from the weak one before the mutex is released.
 * Notices go out only after that release.
 */
#include "http/server_core.hpp"

#include <algorithm>

#include "http/connection.hpp"
#include "http/listener.hpp"

namespace kavo::http {
namespace {

// How often deadlines are checked: the precision of every timeout.
constexpr auto SWEEP_INTERVAL = std::chrono::milliseconds(250);

}  // namespace

// router_ is declared before routers_, so the raw pointer is read before the shared one is moved
// from.
ServerCore::ServerCore(boost::asio::io_context& io, std::shared_ptr<const Router> router, ServerLimits limits)
    : io_(io),
      router_(router.get()),
      limits_(limits),
      body_budget_(limits.max_buffered_body_bytes),
      answer_budget_(limits.max_buffered_answer_bytes),
      routers_{std::move(router)},
      sweeper_(io) {}

// Readers load router_ without the mutex, so a request may still use an earlier router. routers_
// only grows, which keeps that pointer valid.
void ServerCore::set_router(std::shared_ptr<const Router> router) {
    kavo::MutexLock lock(mu_);
    router_.store(router.get(), std::memory_order_release);
    routers_.push_back(std::move(router));
}

// An idle connection goes first: closing it loses nothing. Failing that, the
// connection whose request head has been arriving for longest: it has made the
// least progress for the time it has held its place, and a client that sends
// its head whole (as every real client does) is never the one picked, so a
// flood of heads sent a byte at a time cannot keep anyone else out.
bool ServerCore::make_room_for_connection() {
    // Declared outside the locked block: dropping the last reference runs the connection's
    // destructor, which takes mu_ through remove_connection.
    std::shared_ptr<Connection> victim;
    bool idle = false;
    std::int64_t head_since = Connection::NO_HEAD;
    {
        kavo::MutexLock lock(mu_);
        if (connections_.size() < limits_.max_connections) return true;
        Connection* oldest_idle = nullptr;
        Connection* oldest_head = nullptr;
        std::int64_t idle_since = Connection::NOT_IDLE;
        // One pass finds both candidates. The strict comparisons skip a connection that reports
        // the sentinel itself; idle times of 500 and 300 select 300.
        for (Connection* c : connections_) {
            const std::int64_t i = c->idle_since();
            if (i < idle_since) {
                idle_since = i;
                oldest_idle = c;
            }
            const std::int64_t h = c->head_since();
            if (h < head_since) {
                head_since = h;
                oldest_head = c;
            }
        }
        // The claim carries the timestamp seen in the scan. If it fails, the oldest head is tried,
        // not the next idle connection.
        if (oldest_idle != nullptr && oldest_idle->claim_idle(idle_since)) {
            victim = oldest_idle->weak_from_this().lock();
            idle = true;
        } else if (oldest_head != nullptr && oldest_head->claim_head(head_since)) {
            victim = oldest_head->weak_from_this().lock();
        }
    }
    // Also empty when the claimed connection's last reference was already gone.
    if (!victim) return false;
    if (idle)
        victim->post_evict();
    else
        victim->post_evict_head(head_since);
    // The victim leaves the registry only in its destructor, so the count can pass the cap for a
    // while.
    return true;
}

bool ServerCore::add_connection(Connection* c) {
    kavo::MutexLock lock(mu_);
    c->registry_index = connections_.size();
    connections_.push_back(c);
    start_sweeper_locked();
    // Read under the lock that registered the connection: either shutdown() finds it in the list
    // or the caller learns here that it must stop.
    return stopping_;
}

void ServerCore::remove_connection(Connection* c) noexcept {
    kavo::MutexLock lock(mu_);
    // The last entry fills the gap, so removal takes constant time: removing B from A, B, C leaves
    // A, C, with C's index changed from 2 to 1. The check skips a connection that is not at its
    // recorded place, such as one never added.
    const std::size_t i = c->registry_index;
    if (i >= connections_.size() || connections_[i] != c) return;
    connections_[i] = connections_.back();
    connections_[i]->registry_index = i;
    connections_.pop_back();
    if (all_ended_locked()) ended_cv_.notify_all();
}

std::size_t ServerCore::add_listener(std::shared_ptr<Listener> listener, boost::asio::ip::tcp::endpoint local) {
    kavo::MutexLock lock(mu_);
    listeners_.push_back(ListenerSlot{std::move(listener), local, false, {}});
    start_sweeper_locked();
    // Slots are never erased, so the index stays valid for listener_ended().
    return listeners_.size() - 1;
}

// The slot starts as ended, so a failed bind never holds up wait().
std::size_t ServerCore::add_failed_listener(Error error) {
    kavo::MutexLock lock(mu_);
    listeners_.push_back(ListenerSlot{nullptr, {}, true, fail(std::move(error))});
    return listeners_.size() - 1;
}

void ServerCore::listener_ended(std::size_t slot, Status result) {
    std::shared_ptr<Listener> last_ref;  // released outside the lock
    kavo::MutexLock lock(mu_);
    ListenerSlot& s = listeners_.at(slot);
    s.ended = true;
    s.result = std::move(result);
    // Listener and core own each other; clearing the slot's reference breaks that cycle.
    last_ref = std::move(s.listener);
    if (all_ended_locked()) ended_cv_.notify_all();
}

bool ServerCore::stopping() const {
    kavo::MutexLock lock(mu_);
    return stopping_;
}

void ServerCore::shutdown() {
    // Both lists outlive the locked block, so references are dropped without mu_ held, and stop()
    // and post_stop() run without it.
    std::vector<std::shared_ptr<Listener>> listeners;
    std::vector<std::shared_ptr<Connection>> connections;
    {
        kavo::MutexLock lock(mu_);
        if (stopping_) return;
        stopping_ = true;
        stopping_flag_.store(true, std::memory_order_release);
        for (auto& s : listeners_)
            if (s.listener) listeners.push_back(s.listener);
        connections.reserve(connections_.size());
        for (Connection* c : connections_) {
            // A connection whose count already reached zero is in its destructor,
            // blocked on our lock: it needs no notice.
            if (auto sp = c->weak_from_this().lock()) connections.push_back(std::move(sp));
        }
    }
    for (auto& l : listeners) l->stop();
    for (auto& c : connections) c->post_stop();
}

std::vector<Status> ServerCore::wait() {
    kavo::MutexLock lock(mu_);
    while (!all_ended_locked()) lock.wait(ended_cv_);
    // Results are copied, so a repeated wait() returns them again.
    std::vector<Status> out;
    out.reserve(listeners_.size());
    for (const auto& s : listeners_) out.push_back(s.result);
    return out;
}

std::vector<boost::asio::ip::tcp::endpoint> ServerCore::local_endpoints() const {
    kavo::MutexLock lock(mu_);
    std::vector<boost::asio::ip::tcp::endpoint> out;
    out.reserve(listeners_.size());
    for (const auto& s : listeners_) out.push_back(s.local);
    return out;
}

// True for an empty registry, so wait() returns at once when nothing was started.
bool ServerCore::all_ended_locked() const {
    return connections_.empty() &&
           std::all_of(listeners_.begin(), listeners_.end(), [](const ListenerSlot& s) { return s.ended; });
}

void ServerCore::start_sweeper_locked() {
    // Setting a new expiry would cancel the pending wait, and its handler sweeps whatever the
    // error code, so a second chain of sweeps would start.
    if (sweeper_running_) return;
    sweeper_running_ = true;
    sweeper_.expires_after(SWEEP_INTERVAL);
    sweeper_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->sweep(); });
}

void ServerCore::sweep() {
    std::vector<std::shared_ptr<Connection>> expired;
    {
        kavo::MutexLock lock(mu_);
        const auto now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        // Expiry is noticed at the next sweep: with sweeps at 900 and 1150 ms, a deadline at 1000
        // ms is acted on at 1150.
        for (Connection* c : connections_) {
            if (!c->claim_expired(now)) continue;
            if (auto sp = c->weak_from_this().lock()) expired.push_back(std::move(sp));
        }
        // Decided under the same lock as registration, so a new entry either finds the sweeper
        // running or restarts it. The armed handler's `self` keeps the core alive.
        if (all_ended_locked()) {
            sweeper_running_ = false;  // nothing to watch; the next listener or connection restarts it
        } else {
            sweeper_.expires_after(SWEEP_INTERVAL);
            sweeper_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->sweep(); });
        }
    }
    for (auto& c : expired) c->post_expired();
}

}  // namespace kavo::http
