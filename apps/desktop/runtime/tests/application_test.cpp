/*
 * Checks the application's lifetime, shutdown order, main-thread queue and folder picker with real
 * threads. A queued loop stands for the main thread and moves only when a test serves it, so a
 * test decides when posted work runs. Promises and futures fix the order between threads where it
 * matters, and generous time limits turn a hang into a failure.
 */
#include "kestravon/runtime/application.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kestravon/runtime/main_loop.h"
#include "kestravon/testing/fake_facilities.h"

namespace kestravon::runtime {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Application> make_app(std::shared_ptr<QueuedMainLoop> loop,
                                      std::size_t threads = 2) {
    // A single blocking thread makes a second blocking step wait behind the first, which the stop
    // test relies on. The null clock selects the system's.
    return Application::create(ApplicationParts{std::move(loop), threads, 1, nullptr});
}

TEST(Application, SpawnedTasksRunOnTheExecutorAndKeepTheApplication) {
    auto loop = std::make_shared<QueuedMainLoop>();
    auto app = make_app(loop);
    std::weak_ptr<Application> weak = app;
    std::promise<std::thread::id> ran;
    std::promise<void> release;
    // Shared because spawn() takes a std::function, whose target must be copyable; a plain future
    // is move-only.
    auto released = release.get_future().share();
    app->spawn([&ran, released]() -> asio::awaitable<void> {
        ran.set_value(std::this_thread::get_id());
        released.wait();
        co_return;
    });
    auto thread = ran.get_future().get();
    EXPECT_NE(thread, std::this_thread::get_id());
    // Drops the test's only strong reference while the task is still held at `released`.
    app.reset();
    EXPECT_FALSE(weak.expired());  // the task holds it
    release.set_value();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The task lets go of the application on an executor thread some time after the release, so
    // its end is polled for. The destructor then runs on a pool thread and takes the path that
    // hands the join to another thread.
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(weak.expired());
}

TEST(Application, StopWaitsForTheBlockingStepUnderWayAndDropsTheRest) {
    auto loop = std::make_shared<QueuedMainLoop>();
    auto app = make_app(loop);
    std::weak_ptr<Application> weak = app;
    std::promise<void> started;
    std::atomic<bool> step_ended = false;
    std::atomic<bool> resumed = false;
    std::atomic<bool> queued_ran = false;
    const auto pool = app->blocking_pool();
    // One task is inside a blocking step when the stop comes, with more work queued behind it
    // on the one blocking thread; another sleeps in a timer for an hour.
    app->spawn([&, pool]() -> asio::awaitable<void> {
        auto step = [&] {
            started.set_value();
            std::this_thread::sleep_for(200ms);
            step_ended = true;
        };
        co_await support::run_blocking(*pool, step);
        resumed = true;
    });
    // Makes sure the one blocking thread is occupied before the next task queues work behind it.
    started.get_future().wait();
    app->spawn([&, pool]() -> asio::awaitable<void> {
        auto queued = [&] { queued_ran = true; };
        co_await support::run_blocking(*pool, queued);
    });
    app->spawn([]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(1h);
        co_await timer.async_wait(asio::use_awaitable);
    });
    // Gives the two later tasks time to reach their waits, well inside the 200 ms step, so the
    // stop meets one running step, one queued step and one timer.
    std::this_thread::sleep_for(20ms);

    app->stop();
    EXPECT_TRUE(step_ended) << "the step under way ran to its end";
    EXPECT_FALSE(resumed) << "no task goes on past the step it is in";
    EXPECT_FALSE(queued_ran) << "blocking work not yet started is dropped";
    app->stop();  // a second call does nothing

    // The stopped tasks still hold the application until they are dropped.
    app->drop_stopped_tasks();
    // No polling is needed: with the suspended tasks gone, this is the last reference and the
    // application ends here.
    app.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(Application, MainThreadWorkArrivingWhileSomeRunsWaitsAndRunsInOrder) {
    auto loop = std::make_shared<QueuedMainLoop>();
    const auto app = make_app(loop);
    std::vector<std::string> order;
    // The first piece serves the loop as a blocking dialog would; what arrives meanwhile runs
    // after it, in arrival order.
    app->run_on_main([&] {
        order.push_back("first begins");
        loop->post([&] { app->run_on_main([&] { order.push_back("second"); }); });
        app->post_to_main([&] { order.push_back("third"); });
        // Serves both posts while the first piece still runs. Each reaches run_on_main(), finds
        // work running and is queued, so neither adds its line before "first ends".
        loop->run_pending();
        order.push_back("first ends");
    });
    loop->run_pending();
    // "second" precedes "third" because it was posted first, although one went through the loop
    // directly and the other through post_to_main().
    EXPECT_EQ(order, (std::vector<std::string>{"first begins", "first ends", "second", "third"}));
}

TEST(Application, ATaskAwaitsThePickerWithoutHoldingAnExecutorThread) {
    auto loop = std::make_shared<QueuedMainLoop>();
    // One executor thread, so a picker call that blocked it would keep the second task from
    // running.
    const auto app = make_app(loop, 1);
    testing::FakeFolderPicker picker;
    picker.answers = {std::filesystem::path("/chosen")};
    app->install_facilities(Facilities{.folder_picker = &picker});

    std::promise<platform::PlatformResult<std::optional<std::filesystem::path>>> picked;
    app->spawn([&]() -> asio::awaitable<void> {
        picked.set_value(co_await app->pick_folder_from_task("选择"));
    });
    // With the picker not yet shown, the executor's only thread still runs other tasks.
    std::promise<void> other;
    app->spawn([&]() -> asio::awaitable<void> {
        other.set_value();
        co_return;
    });
    // Nothing has served the loop yet, so the picker cannot have answered. The second task
    // finishing shows that the first, if already waiting, has given its thread back.
    EXPECT_EQ(other.get_future().wait_for(10s), std::future_status::ready);
    auto answer = picked.get_future();
    ASSERT_TRUE(
        loop->run_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 10s));
    const auto result = answer.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::optional<std::filesystem::path>("/chosen"));
    // One entry means the picker was shown once, with the title passed on unchanged.
    EXPECT_EQ(picker.titles, (std::vector<std::optional<std::string>>{"选择"}));
}

TEST(Application, WithoutAPickerTheTaskHearsOfTheFailure) {
    auto loop = std::make_shared<QueuedMainLoop>();
    const auto app = make_app(loop);
    std::promise<platform::PlatformResult<std::optional<std::filesystem::path>>> picked;
    app->spawn([&]() -> asio::awaitable<void> {
        picked.set_value(co_await app->pick_folder_from_task(std::nullopt));
    });
    auto answer = picked.get_future();
    // The failure too is produced on the main thread, so the loop must be served before the task
    // can hear of it.
    ASSERT_TRUE(
        loop->run_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 10s));
    const auto result = answer.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, platform::PlatformErrorKind::PickerFailed);
}

}  // namespace
}  // namespace kestravon::runtime
