/*
 * Starts the desktop program: it prepares the process, the data root, shared application state and
 * platform services, then hands control to the GTK shell and returns its exit status. The
 * host-based run_program fixes the order, and each step that fails prints a message and returns
 * kFatal at once. GtkShellHost supplies the platform side: install_facilities must run before run,
 * because run uses the facilities stored by the first call. The window and shell pointers are
 * shared with callbacks, so each sits behind its own mutex. The shell context is built late, on a
 * separate thread, and the shell borrows it while it runs.
 */
#include "kestravon/shell/program.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "kestravon/commands/command_dispatcher.h"
#include "kestravon/data_root/data_root.h"
#include "kestravon/platform/linux.h"
#include "kestravon/platform/network_shares.h"
#include "kestravon/setup/setup_runtime.h"
#include "kestravon/shell/instance_lock.h"
#include "kestravon/shell/setup_hook.h"
#include "kestravon/support/core_dumps.h"
#include "kestravon/support/process.h"
#include "kestravon/sync/sync_loop.h"
#include "kestravon/sync/sync_state.h"
#include "kestravon/sync_preference/sync_preference.h"
#include "kestravon/update/updater.h"

namespace kestravon::shell {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
// The status for every startup failure in this file. It is normally returned up through
// run_program, while build_context passes it straight to _Exit.
constexpr int kFatal = 101;

// Prints and hands back the status without ending the process, so the caller must still return.
// The cause is a string_view that need not end in a zero byte, hence the explicit length in the
// format.
int fatal(const char* message, std::string_view cause) {
    std::fprintf(stderr, "%s: %.*s\n", message, static_cast<int>(cause.size()), cause.data());
    return kFatal;
}

// Carries input and result across the single void pointer a pthread entry accepts. It lives on the
// caller's stack, so the caller has to join the thread before this object goes out of scope.
struct ContextBuild {
    EmbeddedAssetTable assets;
    ShellSettings settings;
    std::optional<ShellContext> context;
};

// Failure here ends the whole process with _Exit, so no destructors or exit handlers run and no
// empty context is handed back. The explicit flush matters because _Exit need not write out
// buffered text.
void* build_context(void* data) {
    auto* build = static_cast<ContextBuild*>(data);
    build->context = build_shell_context(build->assets, std::move(build->settings));
    if (!build->context) {
        std::fprintf(stderr, "creating the Kestravon application context failed\n");
        std::fflush(stderr);
        std::_Exit(kFatal);
    }
    return nullptr;
}

// The context is built on a thread of its own with a stack of 8 MiB; the caller waits.
std::optional<ShellContext> build_context_on_large_stack(EmbeddedAssetTable assets,
                                                         ShellSettings settings) {
    ContextBuild build{assets, std::move(settings), std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // The pthread calls return their error number instead of setting errno, so one variable
    // carries the first failure. The thread is created only if the stack size was accepted, and
    // the attributes are destroyed on both paths.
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
    // The new thread writes into build, so this wait must finish before the context is moved out
    // and build is destroyed.
    pthread_join(thread, nullptr);
    return std::move(build.context);
}

// Hands the object to the application, which keeps one object per type and reports a repeated type
// as an error. The message is printed here, so a caller that gets false only has to return kFatal.
template <typename T>
bool register_once(runtime::Application& app, std::shared_ptr<T> object) {
    if (auto managed = app.manage(std::move(object)); !managed) {
        fatal("register the application's shared state",
              "a second object of type " + managed.error().type_name);
        return false;
    }
    return true;
}

// GTK's default main context; work posted before the loop runs waits for it.
class GtkMainThread final : public runtime::MainThread {
  public:
    void post(std::function<void()> work) override { DesktopShell::post_to_main(std::move(work)); }
};

// Restarts through the shell while it runs.
class ShellRestarter final : public platform::Restarter {
  public:
    platform::PlatformResult<> restart(const std::filesystem::path& program) override {
        // Held through the call into the shell, so attach(nullptr) on another thread waits until a
        // restart in progress has returned and the pointer stays usable meanwhile.
        const std::lock_guard lock(mutex_);
        if (shell_ == nullptr) {
            return std::unexpected(platform::PlatformError{
                platform::PlatformErrorKind::RestartFailed, "the window shell is not running"});
        }
        return shell_->restart(program);
    }
    void attach(DesktopShell* shell) {
        const std::lock_guard lock(mutex_);
        shell_ = shell;
    }

  private:
    std::mutex mutex_;
    DesktopShell* shell_ = nullptr;
};

// Owns the services whose raw pointers it gives to the application, so it has to outlive every use
// of them. run_program below keeps it on the stack around the whole run.
class GtkShellHost final : public ShellHost {
  public:
    GtkShellHost(int argc, char** argv) : argc_(argc), argv_(argv) {}

    std::shared_ptr<runtime::MainThread> main_thread() override {
        return std::make_shared<GtkMainThread>();
    }

    void install_facilities(runtime::Application& app, const ShellSettings& settings) override {
        // The window does not exist yet at this point. The callback therefore reads window_ under
        // the lock each time it is called, and gives null until the shell has reported its window.
        facilities_ = DesktopFacilities::linux_facilities([this] {
            const std::lock_guard lock(window_mutex_);
            return window_;
        });
        mounts_ = platform::make_proc_mount_table();
        share_mounter_ = platform::make_gio_share_mounter();
        // Starts from the product's update settings and replaces the feed address, key and CA
        // file, so a settings file can redirect updates while the other values stay as the update
        // module defines them.
        update::UpdateSettings updates = update::product_update_settings();
        updates.feed_address = settings.update_endpoint;
        updates.public_key = settings.update_pubkey;
        updates.ca_file = settings.update_ca_file;
        auto root = data_root::platform_data_root();
        // An unknown executable folder or data root becomes an empty path here instead of stopping
        // startup. If no updater results, the application receives a null pointer for it below.
        updater_ = update::Updater::create(
            std::move(updates), support::process::executable_folder().value_or(""),
            root ? *root : std::filesystem::path(), app.blocking_pool());
        app.install_facilities(runtime::Facilities{
            .clipboard = facilities_->clipboard.get(),
            .folder_picker = facilities_->folder_picker.get(),
            .opener = facilities_->opener.get(),
            .revealer = facilities_->revealer.get(),
            .tray = facilities_->tray.get(),
            .restarter = &restarter_,
            .mounts = mounts_.get(),
            .share_mounter = share_mounter_.get(),
            .updater = updater_ ? &*updater_ : nullptr,
        });
    }

    int run(const ShellContext& context, ShellStartup startup) override {
        // The tray is the shell's alone, so that it goes with the shell before a restart.
        DesktopFacilities given = *facilities_;
        // The copy above must come first: it keeps the tray alive after this reset. The raw tray
        // pointer already given to the application then depends on the copy that moves into
        // startup.
        facilities_->tray.reset();
        startup.facilities = std::move(given);
        // Called with the shell once it exists and with null when it goes away, which clears both
        // pointers. The window lock is released before attach takes the restarter's lock, so the
        // two are not held together.
        startup.on_shell = [this](DesktopShell* shell) {
            {
                const std::lock_guard lock(window_mutex_);
                window_ = shell != nullptr ? shell->window() : nullptr;
            }
            restarter_.attach(shell);
        };
        return run_desktop_shell(argc_, argv_, context, std::move(startup));
    }

    bool present_running_instance(const std::string& application_id) override {
        return present_running_shell(application_id);
    }

  private:
    int argc_;
    char** argv_;
    std::optional<DesktopFacilities> facilities_;
    std::unique_ptr<platform::MountTable> mounts_;
    std::unique_ptr<platform::ShareMounter> share_mounter_;
    std::optional<update::Updater> updater_;
    ShellRestarter restarter_;
    std::mutex window_mutex_;
    GtkWindow* window_ = nullptr;
};

}  // namespace

// The order below is binding: shared state is registered before the sync context is made, the
// instance lock is taken before facilities are installed, and the facilities are in place before
// the setup hook can reach for the tray.
int run_program(ShellHost& host, ShellSettings settings, EmbeddedAssetTable assets) {
    // Before anything can bring the GitHub token into this process.
    if (auto guarded = support::forbid_core_dumps(); !guarded) {
        return fatal("keep the GitHub token out of core files", guarded.error().describe());
    }
    // 1-2. The data root, kept to name the preference file and to hold the instance lock.
    std::optional<sync_preference::SyncPreferenceStore> preference_store;
    std::filesystem::path root;
    {
        auto resolved = data_root::platform_data_root();
        if (!resolved) {
            return fatal("resolve Kestravon application data", resolved.error().message);
        }
        root = std::move(*resolved);
        preference_store = sync_preference::SyncPreferenceStore::for_data_root(root);
    }
    // 3-4.
    const auto app = runtime::Application::create(
        runtime::ApplicationParts{.main_thread = host.main_thread(), .clock = host.clock()});
    auto enablement = std::make_shared<sync::SyncEnablement>();
    auto preferences =
        std::make_shared<sync_preference::SyncPreferenceStore>(std::move(*preference_store));
    if (!register_once(*app, enablement) || !register_once(*app, preferences)) {
        return kFatal;
    }
    // 5.
    auto setup = setup::SetupRuntime::create_with_platform_store(
        settings.github, github_account::ConnectorRuntime{app->blocking_pool(), app->clock(),
                                                          settings.github_ca_file});
    if (!setup) {
        return fatal("configure GitHub account connection", setup.error().code());
    }
    if (!register_once(*app, std::shared_ptr<setup::SetupRuntime>(std::move(*setup)))) {
        return kFatal;
    }
    // Held until the shell's run returns.
    const std::string application_id = application_id_for(root);
    auto instance = InstanceLock::acquire(root);
    if (!instance) {
        // A second start on the same data root is a success if the running program could be
        // brought forward, and exits with 0. If that fails, or the lock failed for another reason,
        // the start is reported as fatal.
        if (instance.error().kind == InstanceLockErrorKind::HeldElsewhere) {
            if (host.present_running_instance(application_id)) {
                return 0;
            }
            return fatal("start Kestravon",
                         "another Kestravon program is running on " + root.string());
        }
        return fatal("hold Kestravon application data", instance.error().os.describe());
    }
    // 6.
    host.install_facilities(*app, settings);
    // 7.
    mapped_sync::MappedSyncSettings sync_settings;
    sync_settings.engine.github = settings.github;
    const std::shared_ptr<sync::SyncContext> sync_context =
        commands::make_sync_context(*app, std::move(sync_settings));
    ShellStartup startup;
    // The hook and its inner closures hold shared pointers, so the application and sync context
    // stay alive for as long as the shell keeps them. Nothing is spawned here; app_setup_hook
    // receives both starters and the work begins when one is called.
    startup.setup_hook = [app, sync_context] {
        BackgroundStarts starts;
        starts.automatic_sync_loop = [app, sync_context] {
            app->spawn([sync_context] { return sync::start_automatic_sync_loop(sync_context); });
        };
        starts.startup_sync = [app, sync_context] {
            app->spawn([sync_context] { return sync::startup_sync_task(sync_context); });
        };
        return app_setup_hook(*app->facilities().tray, *sync_context->enablement,
                              *sync_context->preferences, starts);
    };
    startup.dispatcher = commands::command_dispatcher(app, sync_context);
    startup.application_id = application_id;
    // 8.
    const std::optional<ShellContext> context =
        build_context_on_large_stack(assets, std::move(settings));
    // Reached when the thread could not be created, and that message is already printed. A context
    // that fails to build has ended the process before this point. The settings were moved into
    // the build, so code that reads them belongs above it.
    if (!context) {
        return kFatal;
    }
    // 9.
    return host.run(*context, std::move(startup));
}

int run_program(int argc, char** argv, ShellSettings settings, EmbeddedAssetTable assets) {
    GtkShellHost host(argc, argv);
    return run_program(host, std::move(settings), assets);
}

}  // namespace kestravon::shell
