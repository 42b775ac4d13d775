// The desktop program's start, shared by kestravon-desktop, its test host and the command
// driver: each brings a host, the window or its stand-in, and start-up does the rest.
//
// In order: forbid core dumps (the process, and every program it starts, will hold the GitHub
// token: support/core_dumps.h); resolve the data root from HOME, the one time it is read (every
// object below carries it); make the application with the host's main thread; build the
// SetupRuntime over the data root; take the data root's instance lock (instance_lock.h); have
// the host make its facilities and install them; build the sync context (a fresh SyncEnablement,
// the SetupRuntime, the SyncPreferenceStore of the data root's "sync-preference.json"), the
// setup hook and the command dispatcher over it; build the shell's context on a thread with an
// 8 MiB stack; run the host, which keeps the lock to its end. Each step runs only when the one
// before succeeded.
//
// A data root another program holds is not started on: the host asks that program to bring
// its window forward, and start-up answers 0 when it was asked.
//
// Fatal failures print "<message>: <cause>" on standard error and answer exit status 101; a
// context that cannot be built prints one line and ends the process with 101 at once.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "kestravon/bridge/command_call.h"
#include "kestravon/runtime/application.h"
#include "kestravon/shell/embedded_assets.h"
#include "kestravon/shell/shell_context.h"
#include "kestravon/shell/shell_settings.h"
#include "kestravon/support/clock.h"
#include "kestravon/update/updater.h"

namespace kestravon::program {

// What a host gives the application: the desktop facilities, installed into it, and the
// self-update facility for the commands (null: the host offers none, or the configuration no
// usable feed).
struct HostFacilities {
    runtime::Facilities desktop;
    const update::Updater* updater = nullptr;
};

// What start-up hands the host's run besides the context.
struct ShellStartup {
    bridge::CommandDispatcher dispatcher;
    // To be called once on the main thread before the first call is routed; its failure text
    // ends the program.
    std::function<std::expected<void, std::string>()> setup_hook;
    // The id under which the host answers on the session bus, so that a second start on the
    // same data root brings its window forward.
    std::string application_id;
};

// The window shell as start-up sees it, so that start-up can run without a window.
class ShellHost {
  public:
    virtual ~ShellHost() = default;
    // Where the application's main-thread work goes.
    [[nodiscard]] virtual std::shared_ptr<runtime::MainThread> main_thread() = 0;
    // The application's clock; null: the system's.
    [[nodiscard]] virtual std::shared_ptr<support::Clock> clock() { return nullptr; }
    // Makes the clipboard, the folder picker, the opener, the file manager, the tray, the
    // restart and the share facilities for `app` and, when the host offers one, the self-update
    // facility over `data_root`; all of them live as long as the host.
    [[nodiscard]] virtual HostFacilities make_facilities(
        runtime::Application& app, const shell::ShellSettings& settings,
        const std::filesystem::path& data_root) = 0;
    // Runs the shell until it ends; the process's exit status.
    [[nodiscard]] virtual int run(const shell::ShellContext& context, ShellStartup startup) = 0;
    // Asks the program that holds this data root, known on the session bus under
    // `application_id`, to bring its window forward; whether it was asked.
    [[nodiscard]] virtual bool present_running_instance(const std::string& application_id) = 0;
};

// `assets` are the page's files; only the start-up benchmark hands the test host others.
[[nodiscard]] int run_program(ShellHost& host, shell::ShellSettings settings,
                              shell::EmbeddedAssetTable assets = shell::embedded_web_files());

}  // namespace kestravon::program
