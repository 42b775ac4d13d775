/*
 * Runs coroutines on one thread pool, blocking work on another, and main-thread work through a
 * queue. Spawned tasks hold the application strongly, while work posted to the main thread holds
 * it weakly. An orderly end is stop(), then drop_stopped_tasks(), then the last release; otherwise
 * the destructor stops the executor itself.
 */
#include "kestravon/runtime/application.h"

#include <algorithm>
#include <thread>

namespace kestravon::runtime {
namespace {

// hardware_concurrency() may return 0 when the count is unknown; that or a single core gives 2,
// while 8 cores give 8.
std::size_t default_threads() {
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

// make_shared cannot reach the private constructor. Shared ownership from the start is what lets
// spawn() call shared_from_this().
std::shared_ptr<Application> Application::create(ApplicationParts parts) {
    return std::shared_ptr<Application>(new Application(std::move(parts)));
}

Application::Application(ApplicationParts parts)
    : main_thread_(std::move(parts.main_thread)),
      executor_pool_(std::make_unique<asio::thread_pool>(
          parts.executor_threads != 0 ? parts.executor_threads : default_threads())),
      blocking_pool_(std::make_shared<support::BlockingPool>(
          parts.blocking_threads != 0   ? parts.blocking_threads
          : parts.executor_threads != 0 ? parts.executor_threads
                                        : default_threads())),
      clock_(parts.clock ? std::move(parts.clock) : std::make_shared<support::SystemClock>()) {}

Application::~Application() {
    if (!executor_pool_) {
        return;  // stopped, and its tasks dropped
    }
    executor_pool_->stop();
    if (executor_pool_->get_executor().running_in_this_thread()) {
        // A thread cannot join itself: another thread waits for the pool once this one is out.
        std::thread([pool = std::move(executor_pool_)]() mutable { pool.reset(); }).detach();
        return;
    }
    executor_pool_->join();
}

void Application::stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    // The executor stops first, so that a blocking step ending during the shutdown below does not
    // run its task further.
    executor_pool_->stop();
    // Blocking work that ends now resumes its task into the stopped executor, where it stays.
    blocking_pool_->shut_down();
    executor_pool_->join();
}

void Application::drop_stopped_tasks() {
    if (!stopped_ || !executor_pool_) {
        return;
    }
    // The caller holds this application still: the tasks' release cannot end it here.
    std::unique_ptr<asio::thread_pool> pool = std::move(executor_pool_);
    pool.reset();
}

void Application::spawn(std::function<asio::awaitable<void>()> task) {
    // co_spawn keeps this lambda until the coroutine ends, so `self` and `task` outlive each
    // suspension.
    asio::co_spawn(
        executor(),
        [self = shared_from_this(), task = std::move(task)]() -> asio::awaitable<void> {
            co_await task();
        },
        asio::detached);
}

void Application::post_to_main(std::function<void()> work) {
    // If the application is gone when the loop gets here, the work is dropped.
    main_thread_->post([weak = weak_from_this(), work = std::move(work)]() mutable {
        if (const auto self = weak.lock()) {
            self->run_on_main(std::move(work));
        }
    });
}

void Application::run_on_main(std::function<void()> work) {
    main_work_waiting_.push_back(std::move(work));
    // A nested call only queues its work; the outermost call's loop below runs it.
    if (main_work_running_) {
        return;
    }
    main_work_running_ = true;
    while (!main_work_waiting_.empty()) {
        std::function<void()> next = std::move(main_work_waiting_.front());
        main_work_waiting_.pop_front();
        next();
    }
    main_work_running_ = false;
}

asio::awaitable<platform::PlatformResult<std::optional<std::filesystem::path>>>
Application::pick_folder_from_task(std::optional<std::string> title) {
    using Picked = platform::PlatformResult<std::optional<std::filesystem::path>>;
    // Shared by the task and the main thread. It is filled before resume(), so the dereference
    // after the wait finds a value, be it a path or an error.
    auto outcome = std::make_shared<std::optional<Picked>>();
    auto park = [this, &title, outcome](support::Resumption waiter) {
        auto resumption = std::make_shared<support::Resumption>(std::move(waiter));
        post_to_main([this, title = std::move(title), outcome, resumption] {
            platform::FolderPicker* picker = facilities_.folder_picker;
            if (picker == nullptr) {
                outcome->emplace(std::unexpected(platform::PlatformError{
                    platform::PlatformErrorKind::PickerFailed, "no folder picker is installed"}));
            } else {
                outcome->emplace(picker->pick_folder(title));
            }
            resumption->resume();
        });
    };
    co_await support::suspend_into(park);
    co_return std::move(**outcome);
}

}  // namespace kestravon::runtime
