#include "kavo_embedderd/serving/run_scheduler.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "kavo_embedderd/serving/run_rows.hpp"
#include "log/log.hpp"

namespace kavo::embedderd::serving {

namespace {

constexpr const char* LOG_TARGET = "kavo_embedderd::inference";

// Jobs answer their own failures; this is a last guard for the thread.
template <class F>
void run_guarded(F& run) {
    try {
        run();
    } catch (const std::exception& e) {
        KLOG_ERROR(LOG_TARGET, "inference job failed: {}", e.what());
    } catch (...) {
        KLOG_ERROR(LOG_TARGET, "inference job failed with an unknown exception");
    }
}

// What a step that should return a result gives when it throws instead.
template <class T, class F>
kavo::Result<T> result_guarded(F&& step) {
    try {
        return step();
    } catch (const std::exception& e) {
        return kavo::fail(std::string(e.what()));
    } catch (...) {
        return kavo::fail(std::string("unknown exception"));
    }
}

}  // namespace

struct RunScheduler::Call {
    LaneCall work;
    LaneId lane = 0;
    std::uint64_t seq = 0;  // arrival order
    tokenize::TokenRows tokens;
    // A shared lane takes rows in this order (shortest first); an unshared one
    // runs the call's own plan, one planned run at a time.
    std::vector<std::size_t> order;
    std::vector<std::vector<std::size_t>> plan;
    std::size_t next = 0;  // the next entry of `order` or `plan`
    std::size_t remaining_cells = 0;
    std::size_t in_flight = 0;    // rows in the run under way
    std::size_t passed_over = 0;  // runs made for others while this was the oldest
    bool started = false;
    std::optional<kavo::Error> failure;
    RowOutputs outputs;  // by row

    bool all_taken(bool shared) const { return shared ? next >= order.size() : next >= plan.size(); }
};

struct RunScheduler::Lane {
    explicit Lane(LaneSpec s) : spec(std::move(s)) {}

    const LaneSpec spec;
    std::list<std::shared_ptr<Call>> calls;  // in arrival order
    bool running = false;
    double ns_per_cell = 0;  // of this lane's runs, smoothed; 0 until one is timed
    std::size_t runs = 0;
};

RunScheduler::RunScheduler(unsigned threads, std::size_t max_waiting, SchedulePolicy policy)
    : max_waiting_(max_waiting), policy_(policy) {
    threads = std::max(threads, 1u);
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

RunScheduler::~RunScheduler() {
    {
        kavo::MutexLock lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

RunScheduler::LaneId RunScheduler::add_lane(LaneSpec spec) {
    kavo::MutexLock lock(mu_);
    lanes_.push_back(std::make_unique<Lane>(std::move(spec)));
    return lanes_.size() - 1;
}

std::size_t RunScheduler::waiting_locked() const { return queue_.size() + unstarted_calls_; }

std::size_t RunScheduler::waiting() const {
    kavo::MutexLock lock(mu_);
    return waiting_locked();
}

std::size_t RunScheduler::queued() const {
    kavo::MutexLock lock(mu_);
    return queue_.size() + tokenising_;
}

std::size_t RunScheduler::running() const {
    kavo::MutexLock lock(mu_);
    return running_;
}

std::size_t RunScheduler::run_count(LaneId lane) const {
    kavo::MutexLock lock(mu_);
    return lane < lanes_.size() ? lanes_[lane]->runs : 0;
}

bool RunScheduler::try_submit(Job& job) {
    {
        kavo::MutexLock lock(mu_);
        if (waiting_locked() >= max_waiting_) return false;
        queue_.push_back(Entry{std::move(job), nullptr});
    }
    wake_.notify_all();
    return true;
}

void RunScheduler::admit(LaneId lane, LaneCall call) {
    auto c = std::make_shared<Call>();
    c->work = std::move(call);
    c->lane = lane;
    c->seq = arrivals_++;
    queue_.push_back(Entry{nullptr, std::move(c)});
}

bool RunScheduler::try_submit(LaneId lane, LaneCall& call) {
    {
        kavo::MutexLock lock(mu_);
        if (waiting_locked() >= max_waiting_) return false;
        admit(lane, std::move(call));
    }
    wake_.notify_all();
    return true;
}

void RunScheduler::submit_admitted(LaneId lane, LaneCall call) {
    {
        kavo::MutexLock lock(mu_);
        admit(lane, std::move(call));
    }
    wake_.notify_all();
}

void RunScheduler::enter_lane(const std::shared_ptr<Call>& call, kavo::Result<tokenize::TokenRows> tokens,
                              std::vector<std::shared_ptr<Call>>& finished) {
    --unstarted_calls_;  // counted while it was tokenised; counted again below if it joins its lane
    --tokenising_;
    if (!tokens) {
        call->failure = std::move(tokens.error());
        finished.push_back(call);
        return;
    }
    call->tokens = std::move(*tokens);
    const std::size_t rows = call->tokens.batch;
    if (rows == 0 || call->lane >= lanes_.size()) {
        if (rows > 0) call->failure = kavo::Error("no such model lane");
        finished.push_back(call);
        return;
    }
    Lane& lane = *lanes_[call->lane];
    call->outputs.resize(rows);
    if (lane.spec.shared) {
        call->order.resize(rows);
        for (std::size_t r = 0; r < rows; ++r) {
            call->order[r] = r;
            call->remaining_cells += row_width(call->tokens, r);
        }
        std::stable_sort(call->order.begin(), call->order.end(), [&](std::size_t a, std::size_t b) {
            return row_width(call->tokens, a) < row_width(call->tokens, b);
        });
    } else {
        call->plan = kavo::ml::plan_sub_batches(call->tokens, lane.spec.plan);
        for (const auto& run : call->plan) call->remaining_cells += run_cells(call->tokens, run);
    }
    lane.calls.push_back(call);
    ++unstarted_calls_;
}

RunScheduler::Lane* RunScheduler::next_lane() {
    const std::size_t n = lanes_.size();
    for (std::size_t i = 0; i < n; ++i) {
        Lane& lane = *lanes_[(next_lane_ + i) % n];
        if (lane.running || lane.calls.empty()) continue;
        next_lane_ = (next_lane_ + i + 1) % n;
        return &lane;
    }
    return nullptr;
}

std::size_t RunScheduler::budget_of(const Lane& lane) const {
    std::size_t cells = policy_.first_run_cells;
    if (lane.ns_per_cell > 0) {
        const double target_ns = std::chrono::duration<double, std::nano>(policy_.target_run_time).count();
        cells = static_cast<std::size_t>(target_ns / lane.ns_per_cell);
    }
    cells = std::max(cells, policy_.min_run_cells);
    const std::size_t bound = lane.spec.plan.max_batch_tokens;
    return bound > 0 ? std::min(cells, bound) : cells;
}

std::vector<RunScheduler::RunRow> RunScheduler::form_run(Lane& lane, std::vector<std::shared_ptr<Call>>& finished) {
    // Callers that have gone take no part in any further run.
    for (auto it = lane.calls.begin(); it != lane.calls.end();) {
        Call& c = **it;
        if (!c.work.cancel.cancelled()) {
            ++it;
            continue;
        }
        c.failure = kavo::Error(kavo::ml::REQUEST_CANCELLED);
        if (c.started)
            --running_;
        else
            --unstarted_calls_;
        finished.push_back(std::move(*it));
        it = lane.calls.erase(it);
    }
    std::vector<RunRow> run;
    if (lane.calls.empty()) return run;

    // Least work left first; among equals, arrival order (the list's order).
    std::vector<std::shared_ptr<Call>> by_work(lane.calls.begin(), lane.calls.end());
    std::stable_sort(by_work.begin(), by_work.end(),
                     [](const auto& a, const auto& b) { return a->remaining_cells < b->remaining_cells; });
    const std::shared_ptr<Call>& oldest = lane.calls.front();

    if (!lane.spec.shared) {
        // The oldest call runs next once it has been passed over, so no call
        // waits more than one run of each call that overtakes it.
        const std::shared_ptr<Call> pick = oldest->passed_over > 0 ? oldest : by_work.front();
        if (pick == oldest)
            oldest->passed_over = 0;
        else
            ++oldest->passed_over;
        const auto& rows = pick->plan[pick->next++];
        pick->remaining_cells -= std::min(pick->remaining_cells, run_cells(pick->tokens, rows));
        for (std::size_t r : rows) run.push_back(RunRow{pick, r});
    } else {
        const std::size_t budget = budget_of(lane);
        std::size_t width = 0;
        // Rows of `c`, shortest first, while the run stays within `limit` cells
        // (the first row of a run always goes in).
        auto take = [&](const std::shared_ptr<Call>& c, std::size_t limit) {
            while (c->next < c->order.size()) {
                const std::size_t r = c->order[c->next];
                const std::size_t w = row_width(c->tokens, r);
                const std::size_t wider = std::max(width, w);
                if (!run.empty() && (run.size() + 1) * wider > limit) break;
                run.push_back(RunRow{c, r});
                width = wider;
                ++c->next;
                c->remaining_cells -= std::min(c->remaining_cells, w);
            }
        };
        // Small calls (queries) run on their own: padded to an ingest's long
        // rows they would cost as much as its passages, and kept apart their
        // run stays short. A large call passed over once gets the next run
        // whole, so under a steady stream of queries runs alternate and an
        // ingest keeps progressing; without small calls, large ones fill runs.
        const std::size_t slice = std::max<std::size_t>(budget / 4, 1);
        auto is_small = [&](const Call& c) { return c.remaining_cells <= slice; };
        const bool any_small = std::ranges::any_of(by_work, [&](const auto& c) { return is_small(*c); });
        const bool small_run = any_small && !(oldest->passed_over > 0 && !is_small(*oldest));
        if (oldest->passed_over > 0) take(oldest, budget);
        for (const auto& c : by_work)
            if (is_small(*c) == small_run) take(c, budget);
        const bool oldest_ran = std::ranges::any_of(run, [&](const RunRow& r) { return r.call == oldest; });
        oldest->passed_over = oldest_ran ? 0 : oldest->passed_over + 1;
    }
    for (const RunRow& r : run) {
        Call& c = *r.call;
        ++c.in_flight;
        if (!c.started) {
            c.started = true;
            --unstarted_calls_;
            ++running_;
        }
    }
    return run;
}

void RunScheduler::settle(Lane& lane, const std::vector<RunRow>& run, kavo::Result<RowOutputs> outputs,
                          std::vector<std::shared_ptr<Call>>& finished) {
    ++lane.runs;
    for (std::size_t i = 0; i < run.size(); ++i) {
        Call& c = *run[i].call;
        --c.in_flight;
        if (!outputs) {
            if (!c.failure) c.failure = outputs.error();
        } else if (i < outputs->size()) {
            c.outputs[run[i].row] = std::move((*outputs)[i]);
        }
    }
    for (const RunRow& r : run) {
        Call& c = *r.call;
        if (c.in_flight > 0 || !(c.failure || c.all_taken(lane.spec.shared))) continue;
        const auto it = std::find(lane.calls.begin(), lane.calls.end(), r.call);
        if (it == lane.calls.end()) continue;  // already settled (it had several rows in this run)
        --running_;
        finished.push_back(r.call);
        lane.calls.erase(it);
    }
}

void RunScheduler::finish(std::vector<std::shared_ptr<Call>>& calls) {
    for (auto& c : calls) {
        CallResult result{.outputs = RowOutputs{}, .tokens = c->tokens.offsets.empty() ? 0 : c->tokens.offsets.back()};
        if (c->failure)
            result.outputs = kavo::fail(std::move(*c->failure));
        else
            result.outputs = std::move(c->outputs);
        auto deliver = [&] { c->work.done(std::move(result)); };
        run_guarded(deliver);
        // Its captures (the request, the way back) go before the next call.
        c->work = LaneCall{};
    }
    calls.clear();
}

void RunScheduler::work() {
    std::vector<std::shared_ptr<Call>> finished;
    kavo::MutexLock lock(mu_);
    for (;;) {
        if (!queue_.empty()) {
            Entry entry = std::move(queue_.front());
            queue_.pop_front();
            // A call being tokenised still waits for its first run; a job is
            // not a call (it may hand one on) and counts in neither.
            if (entry.call) {
                ++unstarted_calls_;
                ++tokenising_;
            }
            lock.unlock();
            if (entry.job) {
                run_guarded(entry.job);
                entry.job = nullptr;
                lock.lock();
                continue;
            }
            auto tokens = result_guarded<tokenize::TokenRows>([&] { return entry.call->work.prepare(); });
            lock.lock();
            enter_lane(entry.call, std::move(tokens), finished);
            wake_.notify_all();  // a thread waiting for work may take the lane
        } else if (Lane* lane = next_lane()) {
            auto run = form_run(*lane, finished);
            if (!run.empty()) {
                lane->running = true;
                lock.unlock();
                finish(finished);
                std::vector<RowRef> refs;
                refs.reserve(run.size());
                for (const RunRow& r : run) refs.push_back(RowRef{&r.call->tokens, r.row});
                auto matrices = gather_rows(refs);
                const auto started = std::chrono::steady_clock::now();
                auto outputs = result_guarded<RowOutputs>([&] { return lane->spec.run(matrices); });
                const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - started;
                const double cells = static_cast<double>(matrices.batch * matrices.seq_len);
                lock.lock();
                // Runs too small to show the per-cell cost (one short query) are not timed.
                if (outputs && cells >= static_cast<double>(policy_.min_run_cells)) {
                    const double sample = took.count() / cells;
                    lane->ns_per_cell = lane->ns_per_cell > 0 ? 0.7 * lane->ns_per_cell + 0.3 * sample : sample;
                }
                settle(*lane, run, std::move(outputs), finished);
                lane->running = false;
                wake_.notify_all();  // the lane is free for the next run
            }
        } else if (stopping_ && std::ranges::all_of(lanes_, [](const auto& l) { return l->calls.empty(); })) {
            break;
        } else {
            lock.wait(wake_);
            continue;
        }
        if (!finished.empty()) {
            lock.unlock();
            finish(finished);
            lock.lock();
        }
    }
    lock.unlock();
    finish(finished);
}

}  // namespace kavo::embedderd::serving
