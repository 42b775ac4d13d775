// Independent steps over a list shared out to a few threads, with the outcome a loop over the
// list in order would have had: the hashing of an inventory and the flush of a batch of copies.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace kestravon::mapped_sync::detail {

// Runs `step(i)` for every i below `count` on up to `max_threads` threads, or one per core when
// it is 0 (the caller's among them, and no more than one per `per_thread` steps). Steps that
// keep a processor busy want one per core; steps that mostly wait, such as flushes (a file
// system commits more of them together the more of them wait at once), want more. Steps are
// taken in list order; once one returns false or throws, those after it are not started, as the
// loop would have stopped there. Every step before it still runs, so the first failure in list
// order is the same whichever thread met which. A step that throws, on whichever thread, is a
// failure whose exception is thrown here once every thread has ended: the one of the first
// failure in list order, as the loop would have thrown it. No exception leaves a helper thread,
// where it would end the program.
//
// `step` is called from several threads at once: whatever it touches besides its own index's
// data must allow that (support::FileOps says which of its calls do).
template <typename Step>
void run_in_list_order(std::size_t count, std::size_t per_thread, Step&& step,
                       std::size_t max_threads = 0) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_failure{count};
    // One slot per step, each written by the one thread that ran that step, and read only after
    // every helper was joined.
    std::vector<std::exception_ptr> thrown(count);
    auto work = [&]() noexcept {
        for (;;) {
            std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count || i > first_failure.load(std::memory_order_relaxed)) {
                return;
            }
            bool succeeded = false;
            try {
                succeeded = step(i);
            } catch (...) {
                thrown[i] = std::current_exception();
            }
            if (!succeeded) {
                std::size_t seen = first_failure.load(std::memory_order_relaxed);
                while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
                }
            }
        }
    };
    std::vector<std::jthread> helpers;
    per_thread = std::max<std::size_t>(per_thread, 1);
    const std::size_t allowed =
        max_threads != 0 ? max_threads : std::max(1U, std::thread::hardware_concurrency());
    const std::size_t wanted =
        std::min<std::size_t>(allowed, (count + per_thread - 1) / per_thread);
    for (std::size_t t = 1; t < wanted; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads only make it slower; this one still works
        }
    }
    work();
    helpers.clear();  // joins them
    const std::size_t failed = first_failure.load(std::memory_order_relaxed);
    if (failed < count && thrown[failed]) {
        std::rethrow_exception(thrown[failed]);
    }
}

}  // namespace kestravon::mapped_sync::detail
