/*
 * Supplies the GTK side of the program's host: a poster for main-thread work, the desktop
 * facilities, the updater and the window's run. run_program builds one host on its stack and hands
 * it to the shared program code, which calls back through the ShellHost interface. make_facilities
 * has to come before run, because run dereferences the facilities stored there. While the shell
 * exists, the on_shell callback lends its window and the shell itself to code that may ask from
 * elsewhere, and a null shell takes both back. The two pointers have separate mutexes.
 */
#include "kestravon/window/gtk_host.h"

#include <mutex>
#include <optional>

#include "kestravon/platform/network_shares.h"
#include "kestravon/program/program.h"
#include "kestravon/support/process.h"
#include "kestravon/update/updater.h"
#include "kestravon/window/desktop_shell.h"

namespace kestravon::window {
namespace {

// GTK's default main context; work posted before the loop runs waits for it.
class GtkMainThread final : public runtime::MainThread {
  public:
    void post(std::function<void()> work) override { DesktopShell::post_to_main(std::move(work)); }
};

// Restarts through the shell while it runs.
class ShellRestarter final : public platform::Restarter {
  public:
    platform::PlatformResult<> restart(const std::filesystem::path& program) override {
        // Held until the shell's restart returns, so attach cannot clear or replace shell_ while
        // the call is using it.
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

class GtkShellHost final : public program::ShellHost {
  public:
    GtkShellHost(int argc, char** argv) : argc_(argc), argv_(argv) {}

    std::shared_ptr<runtime::MainThread> main_thread() override {
        return std::make_shared<GtkMainThread>();
    }

    program::HostFacilities make_facilities(runtime::Application& app,
                                            const shell::ShellSettings& settings,
                                            const std::filesystem::path& data_root) override {
        // The window is looked up at the moment of use, not now: window_ stays null until run's
        // on_shell callback stores one, and turns null again when the shell goes.
        facilities_ = DesktopFacilities::linux_facilities([this] {
            const std::lock_guard lock(window_mutex_);
            return window_;
        });
        mounts_ = platform::make_proc_mount_table();
        share_mounter_ = platform::make_gio_share_mounter();
        update::UpdateSettings updates = update::product_update_settings();
        updates.feed_address = settings.update_endpoint;
        updates.public_key = settings.update_pubkey;
        updates.ca_file = settings.update_ca_file;
        // An unknown executable folder becomes an empty path. The result may hold no updater, in
        // which case the program gets a null pointer below.
        updater_ = update::Updater::create(std::move(updates),
                                           support::process::executable_folder().value_or(""),
                                           data_root, app.blocking_pool());
        // These are borrowed pointers. The host's members own the objects, so the host must
        // outlive whoever uses them.
        return program::HostFacilities{
            .desktop =
                runtime::Facilities{
                    .clipboard = facilities_->clipboard.get(),
                    .folder_picker = facilities_->folder_picker.get(),
                    .opener = facilities_->opener.get(),
                    .revealer = facilities_->revealer.get(),
                    .tray = facilities_->tray.get(),
                    .restarter = &restarter_,
                    .mounts = mounts_.get(),
                    .share_mounter = share_mounter_.get(),
                },
            .updater = updater_ ? &*updater_ : nullptr,
        };
    }

    int run(const shell::ShellContext& context, program::ShellStartup startup) override {
        WindowStartup window;
        window.dispatcher = std::move(startup.dispatcher);
        window.setup_hook = std::move(startup.setup_hook);
        window.application_id = std::move(startup.application_id);
        // The tray is the shell's alone, so that it goes with the shell before a restart.
        window.facilities = *facilities_;
        // The reset must follow the copy above: the copy keeps the tray alive, and with it the raw
        // tray pointer that make_facilities gave out.
        facilities_->tray.reset();
        window.on_shell = [this](DesktopShell* shell) {
            {
                // The inner scope frees window_mutex_ before attach takes the restarter's own
                // mutex, so the two are not held together and no lock order arises between them.
                const std::lock_guard lock(window_mutex_);
                window_ = shell != nullptr ? shell->window() : nullptr;
            }
            restarter_.attach(shell);
        };
        return run_desktop_shell(argc_, argv_, context, std::move(window));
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

int run_program(int argc, char** argv, shell::ShellSettings settings,
                shell::EmbeddedAssetTable assets) {
    GtkShellHost host(argc, argv);
    return program::run_program(host, std::move(settings), assets);
}

}  // namespace kestravon::window
