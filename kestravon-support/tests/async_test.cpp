/*
 * Tests the coroutine mutex, the pool for blocking work and the hand-driven clock, each on an
 * io_context that runs in the test's own thread. `poll()` runs what is ready and returns, which
 * lets a test look at suspended coroutines; `run()` goes on until no work is left.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kestravon/support/async_mutex.h"
#include "kestravon/support/blocking_pool.h"
#include "kestravon/support/clock.h"

namespace kestravon::support {
namespace {

using namespace std::chrono_literals;

TEST(AsyncMutex, TryFailsAtOnceWhileHeldAndWaitersRunInArrivalOrder) {
    asio::io_context io;
    AsyncMutex mutex;
    // Taken outside any coroutine, so that the five below find the mutex held.
    auto outside = mutex.try_lock();
    ASSERT_TRUE(outside.has_value());
    EXPECT_FALSE(mutex.try_lock().has_value());

    std::vector<int> order;
    for (int i = 0; i < 5; ++i) {
        // `i` is captured by value: the coroutines first run in `poll()`, when the loop is over.
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                auto guard = co_await mutex.lock();
                order.push_back(i);
                // Still held while its holder runs: a try in between fails at once.
                EXPECT_FALSE(mutex.try_lock().has_value());
            },
            asio::detached);
    }
    // Starts all five; each one suspends in `lock()`, in the order they were spawned.
    io.poll();
    EXPECT_EQ(mutex.waiting(), 5u);
    EXPECT_TRUE(order.empty());

    // Dropping the guard releases the mutex, but the first waiter resumes only once the io_context
    // runs again.
    outside.reset();
    // Handed straight to the first waiter, not made free.
    EXPECT_FALSE(mutex.try_lock().has_value());
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(mutex.waiting(), 0u);
    // The last holder had no successor, so the mutex is free again.
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, AHolderThatThrowsReleasesIt) {
    asio::io_context io;
    AsyncMutex mutex;
    std::exception_ptr thrown;
    bool second_ran = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            throw std::runtime_error("holder failed");
        },
        [&](std::exception_ptr e) { thrown = e; });
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            second_ran = true;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(thrown != nullptr);
    EXPECT_TRUE(second_ran);
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(BlockingPool, RunsWorkOffTheExecutorAndCarriesResultsAndExceptions) {
    asio::io_context io;
    BlockingPool pool(2);
    // `run()` is called from this thread, so its id stands for the executor's thread.
    const auto io_thread = std::this_thread::get_id();
    std::thread::id work_thread;
    int value = 0;
    bool threw = false;
    bool void_ran = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto answer = [&] {
                // Written on a pool thread and read only after `run()` has returned.
                work_thread = std::this_thread::get_id();
                return 42;
            };
            value = co_await run_blocking(pool, answer);
            // After the await the coroutine is back on the executor, not on the pool thread that
            // did the work.
            EXPECT_EQ(std::this_thread::get_id(), io_thread);
            auto refuse = []() -> int { throw std::logic_error("no"); };
            try {
                co_await run_blocking(pool, refuse);
            } catch (const std::logic_error&) {
                threw = true;
            }
            // Work without a result takes the same path as work that returns a value.
            auto mark = [&] { void_ran = true; };
            co_await run_blocking(pool, mark);
        },
        asio::detached);
    // No guard of our own: the parked coroutine alone keeps run() going.
    io.run();
    EXPECT_EQ(value, 42);
    EXPECT_NE(work_thread, io_thread);
    EXPECT_TRUE(threw);
    EXPECT_TRUE(void_ran);
}

TEST(ManualClock, SleepersWakeOnlyWhenTheClockReachesTheirDeadline) {
    asio::io_context io;
    const auto start = Clock::Unix::time_point(std::chrono::seconds(1'800'000'000));
    ManualClock clock(start);
    std::vector<int> woke;
    // The longer sleep is started first, so waking in deadline order differs from the order of
    // starting.
    for (int seconds : {5, 2}) {
        asio::co_spawn(
            io,
            [&, seconds]() -> asio::awaitable<void> {
                co_await clock.sleep_for(std::chrono::seconds(seconds));
                woke.push_back(seconds);
            },
            asio::detached);
    }
    // The sleepers must be registered before the clock moves, because their deadlines count from
    // the moment they call `sleep_for`.
    io.poll();
    EXPECT_EQ(clock.sleepers(), 2u);

    // One millisecond short of the first deadline; the next step lands exactly on 2 s, which
    // already wakes the sleeper.
    clock.advance(1999ms);
    io.poll();
    EXPECT_TRUE(woke.empty());
    clock.advance(1ms);
    io.poll();
    EXPECT_EQ(woke, (std::vector<int>{2}));
    EXPECT_EQ(clock.unix_now(), start + 2s);

    clock.set_unix_time(start);  // a wall-clock change moves no sleeper
    // Brings the time advanced to 2000 + 2999 = 4999 ms, one short of the second deadline,
    // although the wall clock was put back to the start.
    clock.advance(2999ms);
    io.poll();
    EXPECT_EQ(woke.size(), 1u);
    // Jumps well past the deadline: a sleeper need not be hit exactly.
    clock.advance(10s);
    io.run();
    EXPECT_EQ(woke, (std::vector<int>{2, 5}));
    EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace kestravon::support
