/*
 * Hands work from any thread to the one serving the loop, through a queue guarded by a mutex.
 * run_until() alternates between draining it with run_pending() and short waits that post() can
 * cut short.
 */
#include "kestravon/runtime/main_loop.h"

#include <algorithm>

namespace kestravon::runtime {
namespace {

constexpr std::chrono::milliseconds kRecheck{5};

}  // namespace

void QueuedMainLoop::post(std::function<void()> work) {
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    ready_.notify_all();
}

std::size_t QueuedMainLoop::run_pending() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> next;
        {
            const std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                return ran;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs with the mutex released, because the work may itself call post(), which locks it.
        next();
        ++ran;
    }
}

bool QueuedMainLoop::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Comes before the time check, so a limit of zero still serves queued work and asks `done`
        // once.
        run_pending();
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // `done` may turn true on another thread without anything being queued, so it is
        // looked at again after a short wait.
        std::unique_lock lock(mutex_);
        // With 3 ms left this waits at most 3 ms, not 5.
        ready_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kRecheck),
                          [this] { return !queue_.empty(); });
    }
}

}  // namespace kestravon::runtime
