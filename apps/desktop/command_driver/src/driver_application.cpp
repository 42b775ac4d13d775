/*
 * Builds the driver's application in one pass, each step using what earlier ones made, and returns
 * it as one bundle or the text of the first step that failed. The main loop comes first because
 * the application is created around it, then the shared objects and facilities, then the sync
 * context and dispatcher, and last the router that takes over the dispatcher. The setup hook runs
 * at the end, once all of these exist. An early return drops the partly filled bundle.
 */
#include "kestravon/command_driver/driver_application.h"

#include <fmt/format.h>

#include "kestravon/commands/command_dispatcher.h"
#include "kestravon/data_root/data_root.h"
#include "kestravon/setup/setup_runtime.h"
#include "kestravon/shell/setup_hook.h"
#include "kestravon/sync/sync_loop.h"
#include "kestravon/sync/sync_state.h"
#include "kestravon/sync_preference/sync_preference.h"

namespace kestravon::command_driver {
namespace {

std::string step_failed(std::string_view step, std::string_view cause) {
    return fmt::format("{}: {}", step, cause);
}

}  // namespace

std::expected<DriverApplication, std::string> start_driver_application(
    shell::ShellSettings settings, DriverFacilities& facilities) {
    auto data_root = data_root::platform_data_root();
    if (!data_root) {
        return std::unexpected(
            step_failed("resolve Kestravon application data", data_root.error().message));
    }
    DriverApplication started;
    // The application takes this loop as its main thread, so it has to exist before create. This
    // function does not run it; posted work waits for whoever serves the loop.
    started.main_loop = std::make_shared<runtime::QueuedMainLoop>();
    runtime::ApplicationParts parts;
    parts.main_thread = started.main_loop;
    started.app = runtime::Application::create(std::move(parts));
    runtime::Application& app = *started.app;
    auto enablement = std::make_shared<sync::SyncEnablement>();
    auto preferences = std::make_shared<sync_preference::SyncPreferenceStore>(
        sync_preference::SyncPreferenceStore::for_data_root(*data_root));
    // Both registrations are made while the list is built, before the loop looks at either; if
    // both fail, the one for SyncEnablement is reported.
    for (auto registered : {app.manage(enablement), app.manage(preferences)}) {
        if (!registered) {
            return std::unexpected(
                step_failed("register the shared state", registered.error().type_name));
        }
    }
    // Needs the application's blocking pool and clock, so it follows create. It reads
    // settings.github, as the sync settings do below, so both stand ahead of the move of settings
    // into the shell context.
    auto setup = setup::SetupRuntime::create_with_platform_store(
        settings.github, github_account::ConnectorRuntime{app.blocking_pool(), app.clock()});
    if (!setup) {
        return std::unexpected(
            step_failed("configure GitHub account connection", setup.error().code()));
    }
    if (auto registered = app.manage(std::shared_ptr<setup::SetupRuntime>(std::move(*setup)));
        !registered) {
        return std::unexpected(
            step_failed("register the shared state", registered.error().type_name));
    }
    runtime::Facilities installed;
    installed.clipboard = &facilities.clipboard;
    installed.folder_picker = &facilities.folder_picker;
    installed.opener = &facilities.opener;
    installed.revealer = &facilities.revealer;
    installed.tray = &facilities.tray;
    installed.restarter = &facilities.restarter;
    installed.mounts = facilities.mounts.get();
    installed.share_mounter = &facilities.share_mounter;
    app.install_facilities(installed);
    // The mapped sync reaches Git at the configured addresses; its helper programs (git-lfs,
    // the review worker) are looked for beside the executable.
    mapped_sync::MappedSyncSettings sync_settings;
    sync_settings.engine.github = settings.github;
    started.sync = commands::make_sync_context(app, std::move(sync_settings));
    shell::CommandDispatcher dispatcher = commands::command_dispatcher(started.app, started.sync);

    std::optional<shell::ShellContext> context =
        shell::build_shell_context(shell::embedded_web_files(), std::move(settings));
    if (!context) {
        return std::unexpected(std::string("creating the Kestravon application context failed"));
    }
    // Held by pointer, so the context keeps its address when the bundle is moved to the caller;
    // the router is built from that object and is destroyed before it.
    started.context = std::make_unique<shell::ShellContext>(*std::move(context));
    started.router = std::make_unique<shell::BridgeRouter>(
        *started.context, shell::BridgeFacilities{&facilities.clipboard, &facilities.opener},
        std::move(dispatcher));

    // The setup hook, as the window runs it once its window exists.
    const std::shared_ptr<sync::SyncContext>& sync = started.sync;
    const shell::BackgroundStarts starts{
        .automatic_sync_loop =
            [&] {
                // Detached: nothing waits for the coroutine or receives its result.
                asio::co_spawn(sync->executor, sync::start_automatic_sync_loop(sync),
                               asio::detached);
            },
        .startup_sync =
            [&] { asio::co_spawn(sync->executor, sync::startup_sync_task(sync), asio::detached); }};
    if (auto hooked = shell::app_setup_hook(facilities.tray, *enablement, *preferences, starts);
        !hooked) {
        // A hook that fails with "x" gives "Failed to setup app: error encountered during setup
        // hook: x".
        return std::unexpected(step_failed(
            "Failed to setup app", "error encountered during setup hook: " + hooked.error()));
    }
    return started;
}

}  // namespace kestravon::command_driver
