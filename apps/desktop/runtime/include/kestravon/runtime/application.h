// The running application as commands and background tasks reach it: the shared executor that
// runs the asynchronous commands and the background tasks, the blocking pool and the clock, the
// main thread, and the desktop facilities.
//
// The application is held behind a shared pointer; every task keeps its own copy while it runs.
// The facilities are installed during start-up, before the first command, and only read
// afterwards. The objects the commands share (the sync state, the setup runtime, the stored
// preference) are not kept here: start-up builds them once and hands them to the command
// surface as typed values (kestravon/commands/command_dispatcher.h).
//
// Main-thread work runs one piece at a time, in arrival order. A blocking folder picker serves
// the event loop while it is open, so a call that arrives meanwhile would otherwise run inside
// the one that opened it; such calls wait in the queue instead and run, in order, once the
// running one has returned.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kestravon/platform/facilities.h"
#include "kestravon/platform/network_shares.h"
#include "kestravon/support/asio.h"
#include "kestravon/support/blocking_pool.h"
#include "kestravon/support/clock.h"

namespace kestravon::runtime {

// Where main-thread work is carried to: the window's event loop, or a test's loop. post() may be
// called from any thread; the work runs later on the main thread.
class MainThread {
  public:
    virtual ~MainThread() = default;
    virtual void post(std::function<void()> work) = 0;
};

// The desktop facilities; the application does not own them, whoever installs them keeps them
// alive for the application's life. Null: not installed.
struct Facilities {
    platform::Clipboard* clipboard = nullptr;
    platform::FolderPicker* folder_picker = nullptr;
    platform::Opener* opener = nullptr;
    platform::Revealer* revealer = nullptr;
    platform::Tray* tray = nullptr;
    platform::Restarter* restarter = nullptr;
    const platform::MountTable* mounts = nullptr;
    platform::ShareMounter* share_mounter = nullptr;
};

struct ApplicationParts {
    std::shared_ptr<MainThread> main_thread{};
    std::size_t executor_threads = 0;         // 0: one per core, at least two
    std::size_t blocking_threads = 0;         // 0: as many as the executor
    std::shared_ptr<support::Clock> clock{};  // null: the system's clocks
};

class Application : public std::enable_shared_from_this<Application> {
  public:
    [[nodiscard]] static std::shared_ptr<Application> create(ApplicationParts parts);
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;
    // Stops the executor, waits for the threads; tasks still suspended are dropped.
    ~Application();

    // Ends the application's background work before the program ends: no task goes on past
    // the step it is in, the blocking work under way is waited for and the blocking work not
    // yet started is dropped. The executor's threads have ended when it returns; neither the
    // executor nor the blocking pool takes work afterwards. From outside the executor's
    // threads; a second call does nothing.
    void stop();
    // After stop(): drops the tasks the executor still holds (suspended ones, timers), with
    // what they hold: the application among it, so that its last holder is then the caller.
    // Called once everything else that may hold a waiting task (an asynchronous mutex of a
    // shared object, say) is gone: such a waiter must go before the executor it counts on.
    void drop_stopped_tasks();

    void install_facilities(Facilities facilities) { facilities_ = facilities; }
    [[nodiscard]] const Facilities& facilities() const { return facilities_; }

    [[nodiscard]] asio::any_io_executor executor() { return executor_pool_->get_executor(); }
    [[nodiscard]] const std::shared_ptr<support::BlockingPool>& blocking_pool() const {
        return blocking_pool_;
    }
    [[nodiscard]] const std::shared_ptr<support::Clock>& clock() const { return clock_; }

    // Starts `task` on the shared executor; the task holds the application until it ends.
    void spawn(std::function<asio::awaitable<void>()> task);

    // Runs `work` on the main thread after the main-thread work before it; from any thread.
    void post_to_main(std::function<void()> work);
    // Runs `work` now when called on the main thread with nothing else of it running, else
    // queues it behind what runs. Main thread only.
    void run_on_main(std::function<void()> work);

    // The folder picker shown on the main thread (in turn with the other main-thread work),
    // awaited without holding an executor thread while it is open.
    [[nodiscard]] asio::awaitable<platform::PlatformResult<std::optional<std::filesystem::path>>>
    pick_folder_from_task(std::optional<std::string> title);

  private:
    explicit Application(ApplicationParts parts);

    std::shared_ptr<MainThread> main_thread_;
    // On the heap so that the last holder, should it be one of the pool's own threads, can hand
    // the join to another thread.
    std::unique_ptr<asio::thread_pool> executor_pool_;
    std::shared_ptr<support::BlockingPool> blocking_pool_;
    std::shared_ptr<support::Clock> clock_;
    Facilities facilities_;
    bool stopped_ = false;  // stop() ran; on the thread that calls it
    // Main thread only.
    bool main_work_running_ = false;
    std::deque<std::function<void()>> main_work_waiting_;
};

}  // namespace kestravon::runtime
