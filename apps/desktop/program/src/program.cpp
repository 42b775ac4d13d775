#include "kestravon/program/program.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "kestravon/commands/command_dispatcher.h"
#include "kestravon/data_root/data_root.h"
#include "kestravon/program/instance_lock.h"
#include "kestravon/program/setup_hook.h"
#include "kestravon/setup/setup_runtime.h"
#include "kestravon/support/core_dumps.h"
#include "kestravon/sync/sync_loop.h"
#include "kestravon/sync_preference/sync_preference.h"

namespace kestravon::program {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr int kFatal = 101;

int fatal(const char* message, std::string_view cause) {
    std::fprintf(stderr, "%s: %.*s\n", message, static_cast<int>(cause.size()), cause.data());
    return kFatal;
}

struct ContextBuild {
    shell::EmbeddedAssetTable assets;
    shell::ShellSettings settings;
    std::optional<shell::ShellContext> context;
    std::exception_ptr thrown;  // what the build threw, thrown again on the waiting thread
};

void* build_context(void* data) {
    auto* build = static_cast<ContextBuild*>(data);
    try {
        build->context = shell::build_shell_context(build->assets, std::move(build->settings));
    } catch (...) {
        build->thrown = std::current_exception();
        return nullptr;
    }
    if (!build->context) {
        std::fprintf(stderr, "creating the Kestravon application context failed\n");
        std::fflush(stderr);
        std::_Exit(kFatal);
    }
    return nullptr;
}

// The context is built on a thread of its own with a stack of 8 MiB; the caller waits.
std::optional<shell::ShellContext> build_context_on_large_stack(shell::EmbeddedAssetTable assets,
                                                                shell::ShellSettings settings) {
    ContextBuild build{assets, std::move(settings), std::nullopt, nullptr};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int error = pthread_attr_setstacksize(&attributes, kContextStack);
    pthread_t thread{};
    if (error == 0) {
        error = pthread_create(&thread, &attributes, build_context, &build);
    }
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        fatal("unable to create thread with 8MiB stack", std::strerror(error));
        return std::nullopt;
    }
    pthread_join(thread, nullptr);
    if (build.thrown) {
        std::rethrow_exception(build.thrown);
    }
    return std::move(build.context);
}

// Everything of the application but the application itself: gone once this returns.
int run_application(ShellHost& host, shell::ShellSettings settings,
                    shell::EmbeddedAssetTable assets, const std::filesystem::path& root,
                    const std::shared_ptr<runtime::Application>& app) {
    auto setup = setup::SetupRuntime::create_with_platform_store(
        settings.github, root,
        github_account::ConnectorRuntime{app->blocking_pool(), app->clock(),
                                         settings.github_ca_file});
    if (!setup) {
        return fatal("configure GitHub account connection", setup.error().code());
    }
    // Held until the shell's run returns.
    const std::string application_id = application_id_for(root);
    auto instance = InstanceLock::acquire(root);
    if (!instance) {
        if (instance.error().kind == InstanceLockErrorKind::HeldElsewhere) {
            if (host.present_running_instance(application_id)) {
                return 0;
            }
            return fatal("start Kestravon",
                         "another Kestravon program is running on " + root.string());
        }
        return fatal("hold Kestravon application data", instance.error().os.describe());
    }
    const HostFacilities facilities = host.make_facilities(*app, settings, root);
    app->install_facilities(facilities.desktop);

    mapped_sync::MappedSyncSettings sync_settings;
    sync_settings.engine.github = settings.github;
    const std::shared_ptr<sync::SyncContext> sync_context = commands::make_sync_context(
        *app, std::shared_ptr<setup::SetupRuntime>(std::move(*setup)),
        sync_preference::SyncPreferenceStore::for_data_root(root), std::move(sync_settings));
    ShellStartup startup;
    startup.setup_hook = [app, sync_context] {
        BackgroundStarts starts;
        starts.automatic_sync_loop = [app, sync_context] {
            app->spawn([sync_context] { return sync::start_automatic_sync_loop(sync_context); });
        };
        starts.startup_sync = [app, sync_context] {
            app->spawn([sync_context] { return sync::startup_sync_task(sync_context); });
        };
        return app_setup_hook(*app->facilities().tray, *sync_context->enablement,
                              *sync_context->preferences, sync_context->data_root(), starts);
    };
    startup.dispatcher = commands::command_dispatcher(
        commands::CommandContext{app, sync_context, facilities.updater});
    startup.application_id = application_id;

    const std::optional<shell::ShellContext> context =
        build_context_on_large_stack(assets, std::move(settings));
    if (!context) {
        return kFatal;
    }
    const int status = host.run(*context, std::move(startup));
    app->stop();
    return status;
}

}  // namespace

int run_program(ShellHost& host, shell::ShellSettings settings, shell::EmbeddedAssetTable assets) {
    // Before anything can bring the GitHub token into this process.
    if (auto guarded = support::forbid_core_dumps(); !guarded) {
        return fatal("keep the GitHub token out of core files", guarded.error().describe());
    }
    // The data root, read here once: every object below carries it.
    auto resolved = data_root::platform_data_root();
    if (!resolved) {
        return fatal("resolve Kestravon application data", resolved.error().message);
    }
    const std::filesystem::path root = std::move(*resolved);
    const auto app = runtime::Application::create(
        runtime::ApplicationParts{.main_thread = host.main_thread(), .clock = host.clock()});
    const int status = run_application(host, std::move(settings), assets, root, app);
    // The background work ends with the shell's run (run_application stops it before the
    // objects it uses go): a sync under way finishes the step it is in instead of meeting the
    // program's teardown, and the program ends with no thread of its own running. What the
    // stopped tasks hold goes last, once nothing else can hold a task waiting on them.
    app->stop();
    app->drop_stopped_tasks();
    return status;
}

}  // namespace kestravon::program
