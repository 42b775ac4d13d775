// A suspended coroutine kept aside until something else decides it may go on.
//
// The building blocks that park coroutines (the asynchronous mutex, the manual clock) keep each
// waiter as a Resumption: it remembers the waiter's own executor, counts as outstanding work on
// it so that the executor's run() does not return while the waiter is parked, and resumes the
// waiter there, never on the thread that happens to release it.
#pragma once

#include <functional>
#include <utility>

#include "kestravon/support/asio.h"

namespace kestravon::support {

class Resumption {
  public:
    template <typename Handler>
    explicit Resumption(Handler handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        // The work ends on the waiter's own thread, once the waiter ran: ended here, on the
        // thread that resumes, it would touch an executor whose owner may already have seen
        // the waiter finish and destroyed it.
        resume_ = [handler = std::move(handler), work = std::move(work)]() mutable {
            auto executor = work.get_executor();
            asio::post(executor, [handler = std::move(handler), work = std::move(work)]() mutable {
                std::move(handler)();
            });
        };
    }
    Resumption(Resumption&&) noexcept = default;
    Resumption& operator=(Resumption&&) noexcept = default;
    Resumption(const Resumption&) = delete;
    Resumption& operator=(const Resumption&) = delete;
    ~Resumption() = default;

    // Queues the waiter on its executor; a second call does nothing.
    void resume() {
        if (resume_) {
            auto once = std::move(resume_);
            resume_ = nullptr;
            once();
        }
    }

  private:
    std::move_only_function<void()> resume_;
};

// Suspends the calling coroutine and hands its Resumption to `park`, which either keeps it or
// resumes it at once. `park` runs once the coroutine is suspended, on its executor's thread.
//
// `park` is taken by reference, so it must be a named object in the caller. That is on purpose:
// GCC 12 destroys a lambda or aggregate temporary twice when it is created inside a co_await
// expression, so code here never writes one there.
template <typename Park>
[[nodiscard]] asio::awaitable<void> suspend_into(Park& park) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&park](auto handler) { park(Resumption(std::move(handler))); }, asio::use_awaitable);
}

}  // namespace kestravon::support
