// The command driver as the window shell's stand-in: the desktop program's start-up
// (program::run_program) runs with this host in place of the window. Its main thread is a queue
// served by the driver's loop, its facilities are the driver's (fakes, and the system's mount
// table), and its run reads call lines until the input ends and every call is answered.
#pragma once

#include <memory>

#include "kestravon/command_driver/driver_session.h"
#include "kestravon/program/program.h"
#include "kestravon/runtime/main_loop.h"

namespace kestravon::command_driver {

class DriverHost final : public program::ShellHost {
  public:
    // Lines are read from `input_fd` and answers written to `output_fd`; with `serve`, the web
    // files are served on a loopback port announced as the first output line. A `clock` (null:
    // the system's) paces the application's timed work.
    DriverHost(int input_fd, int output_fd, bool serve,
               std::shared_ptr<support::Clock> clock = nullptr)
        : input_fd_(input_fd), writer_(output_fd), serve_(serve), clock_(std::move(clock)) {}

    std::shared_ptr<runtime::MainThread> main_thread() override { return main_loop_; }
    std::shared_ptr<support::Clock> clock() override { return clock_; }
    // The driver's facilities; it offers no self-update.
    program::HostFacilities make_facilities(runtime::Application&, const shell::ShellSettings&,
                                            const std::filesystem::path&) override {
        return program::HostFacilities{.desktop = facilities_.desktop()};
    }
    // Runs the setup hook, then serves the input. 0 once the input ended and every call was
    // answered; 101 when the hook fails, 1 when the web files cannot be served.
    int run(const shell::ShellContext& context, program::ShellStartup startup) override;
    // The driver has no window to bring forward: a data root that another program holds ends
    // its start.
    bool present_running_instance(const std::string&) override { return false; }

  private:
    int input_fd_;
    LineWriter writer_;
    bool serve_;
    std::shared_ptr<support::Clock> clock_;
    // Kept for the application's whole life: tasks may post to it while the application stops.
    std::shared_ptr<runtime::QueuedMainLoop> main_loop_ =
        std::make_shared<runtime::QueuedMainLoop>();
    DriverFacilities facilities_;
};

}  // namespace kestravon::command_driver
