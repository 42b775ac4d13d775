// The desktop program's start, shared by kestravon-desktop and its test host.
//
// In order: forbid core dumps (the process, and every program it starts, will hold the GitHub
// token: support/core_dumps.h); resolve the data root; make the application with the window shell's
// main thread; register SyncEnablement, then SyncPreferenceStore (the data root's
// "sync-preference.json"); build and register the SetupRuntime; take the data root's instance lock
// (instance_lock.h); install the facilities; prepare the setup hook and the command dispatcher;
// build the context on a thread with an 8 MiB stack; run the window shell, which keeps the lock to
// its end. Each step runs only when the one before succeeded.
//
// A data root another program holds is not started on: the host asks that program to bring
// its window forward, and start-up answers 0 when it was asked.
//
// Fatal failures print "<message>: <cause>" on standard error and answer exit status 101; a
// context that cannot be built prints one line and ends the process with 101 at once.
#pragma once

#include <memory>
#include <string>

#include "kestravon/runtime/application.h"
#include "kestravon/shell/desktop_shell.h"
#include "kestravon/shell/embedded_assets.h"
#include "kestravon/shell/shell_settings.h"
#include "kestravon/support/clock.h"

namespace kestravon::shell {

// The window shell as start-up sees it, so that start-up can run without a window.
class ShellHost {
  public:
    virtual ~ShellHost() = default;
    // Where the application's main-thread work goes.
    [[nodiscard]] virtual std::shared_ptr<runtime::MainThread> main_thread() = 0;
    // The application's clock; null: the system's.
    [[nodiscard]] virtual std::shared_ptr<support::Clock> clock() { return nullptr; }
    // Installs the clipboard, the folder picker, the opener and the self-update facility (and
    // the file manager, tray, restart and share facilities beside them) into `app`.
    virtual void install_facilities(runtime::Application& app, const ShellSettings& settings) = 0;
    // Runs the shell until it ends; the process's exit status.
    [[nodiscard]] virtual int run(const ShellContext& context, ShellStartup startup) = 0;
    // Asks the program that holds this data root, known on the session bus under
    // `application_id`, to bring its window forward; whether it was asked.
    [[nodiscard]] virtual bool present_running_instance(const std::string& application_id) = 0;
};

// `assets` are the page's files; only the start-up benchmark hands the test host others.
[[nodiscard]] int run_program(ShellHost& host, ShellSettings settings,
                              EmbeddedAssetTable assets = embedded_web_files());

// The same with the GTK window shell.
[[nodiscard]] int run_program(int argc, char** argv, ShellSettings settings,
                              EmbeddedAssetTable assets = embedded_web_files());

}  // namespace kestravon::shell
