/*
 * Lets coroutines sleep, either on a real steady timer or on a clock that moves when told to. In
 * the manual one, sleep_for() parks the coroutine with an absolute deadline, and advance() takes
 * out the due sleepers and resumes them. The mutex state_ guards both of its times and the sleeper
 * list.
 */
#include "kestravon/support/clock.h"

#include <algorithm>
#include <utility>

namespace kestravon::support {

asio::awaitable<void> SystemClock::sleep_for(Monotonic::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

Clock::Monotonic::time_point ManualClock::monotonic_now() const {
    std::lock_guard lock(state_);
    return monotonic_;
}

Clock::Unix::time_point ManualClock::unix_now() const {
    std::lock_guard lock(state_);
    return unix_;
}

asio::awaitable<void> ManualClock::sleep_for(Monotonic::duration duration) {
    auto park = [this, duration](Resumption waiter) {
        std::unique_lock lock(state_);
        // A zero or negative wait is not parked, so it ends without an advance().
        if (duration <= Monotonic::duration::zero()) {
            lock.unlock();
            waiter.resume();
            return;
        }
        sleepers_.push_back(Sleeper{monotonic_ + duration, std::move(waiter)});
    };
    co_await suspend_into(park);
}

void ManualClock::advance(Monotonic::duration step) {
    std::vector<Sleeper> due;
    {
        std::lock_guard lock(state_);
        monotonic_ += step;
        unix_ += std::chrono::duration_cast<Unix::duration>(step);
        // A deadline equal to the new time is due: a 5 s sleep begun at 10 s wakes when the clock
        // reaches 15 s.
        auto first_due =
            std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                  [this](const Sleeper& s) { return s.deadline > monotonic_; });
        std::move(first_due, sleepers_.end(), std::back_inserter(due));
        sleepers_.erase(first_due, sleepers_.end());
    }
    // Earlier deadlines wake first.
    std::stable_sort(due.begin(), due.end(),
                     [](const Sleeper& a, const Sleeper& b) { return a.deadline < b.deadline; });
    for (Sleeper& s : due) {
        s.waiter.resume();
    }
}

void ManualClock::set_unix_time(Unix::time_point now) {
    std::lock_guard lock(state_);
    // monotonic_ stays as it is, so no sleeper wakes.
    unix_ = now;
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(state_);
    return sleepers_.size();
}

}  // namespace kestravon::support
