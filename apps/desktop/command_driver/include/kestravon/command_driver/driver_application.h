// The application as the command driver (and the command benchmark) starts it: the desktop
// start-up without the window. The data root is resolved from HOME, the three shared objects
// are registered (SyncEnablement, SyncPreferenceStore, SetupRuntime), the fake facilities
// installed, the command dispatcher built behind the bridge's router, and the setup hook run
// with the fake tray, starting automatic sync when the stored preference is on. Main-thread
// work runs on the driver's own loop.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "kestravon/command_driver/driver_session.h"
#include "kestravon/runtime/application.h"
#include "kestravon/runtime/main_loop.h"
#include "kestravon/shell/bridge.h"
#include "kestravon/shell/shell_context.h"
#include "kestravon/sync/sync_context.h"

namespace kestravon::command_driver {

struct DriverApplication {
    // Destroyed in reverse: the router first, the loop last, so that tasks still running while
    // the application stops can post to it.
    std::shared_ptr<runtime::QueuedMainLoop> main_loop;
    std::shared_ptr<runtime::Application> app;
    std::shared_ptr<sync::SyncContext> sync;
    std::unique_ptr<shell::ShellContext> context;
    std::unique_ptr<shell::BridgeRouter> router;
};

// A fatal failure's text is "<step>: <cause>", as the desktop program prints it before it exits
// with status 101. `facilities` must outlive the application.
[[nodiscard]] std::expected<DriverApplication, std::string> start_driver_application(
    shell::ShellSettings settings, DriverFacilities& facilities);

}  // namespace kestravon::command_driver
