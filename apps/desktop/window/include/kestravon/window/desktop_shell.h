// The running window shell: one GTK window "main" holding a WebKitWebView on the page's
// private origin kestravon://localhost, the command bridge behind it, and the facilities.
//
// The page's origin is a custom scheme, registered as secure and CORS-enabled, whose requests
// are answered from the embedded files (serve_embedded). The page reaches the backend through
// the reply-capable script message handler "kestravonIpc" ({cmd, args} in; the reply resolves
// with the JSON value or rejects with an Error holding the failure text); its settings arrive
// in a document-start script as window.kestravonSettings. Answers given on other threads are
// carried to the main thread; each call is answered once, and a reply whose page has since
// reloaded is still answered (and dropped by the web view).
//
// Link clicks with the primary button and neither Meta nor Alt, on a link that opens a new
// window or while Control or Shift is held, to an http, https, mailto or tel address, are not
// followed but handed to the opener's open_url, within its scope.
//
// Everything here runs on the main thread except post_to_main().
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kestravon/bridge/command_call.h"
#include "kestravon/platform/facilities.h"
#include "kestravon/shell/bridge_router.h"
#include "kestravon/shell/shell_context.h"

namespace kestravon::window {

inline constexpr std::string_view kPageOrigin = "kestravon://localhost";
inline constexpr std::string_view kBridgeHandler = "kestravonIpc";

// The facilities the window uses; shared, so that the application that installed them keeps
// them as long as it needs them.
struct DesktopFacilities {
    std::shared_ptr<platform::Clipboard> clipboard;
    std::shared_ptr<platform::Opener> opener;
    std::shared_ptr<platform::Revealer> revealer;
    std::shared_ptr<platform::FolderPicker> folder_picker;
    std::shared_ptr<platform::Tray> tray;

    // The Linux ones; the picker's dialogs belong to the window `parent` answers when shown.
    [[nodiscard]] static DesktopFacilities linux_facilities(std::function<GtkWindow*()> parent);
};

class DesktopShell final : public platform::Restarter {
  public:
    // GTK must be initialised. Creates the window, shows it and starts loading the page.
    // `context` must outlive the shell. Without facilities the shell makes its own.
    DesktopShell(const shell::ShellContext& context, bridge::CommandDispatcher dispatcher);
    DesktopShell(const shell::ShellContext& context, bridge::CommandDispatcher dispatcher,
                 DesktopFacilities facilities);
    ~DesktopShell() override;
    DesktopShell(const DesktopShell&) = delete;
    DesktopShell& operator=(const DesktopShell&) = delete;

    // Null once the window was closed.
    [[nodiscard]] GtkWindow* window() const { return window_; }
    [[nodiscard]] WebKitWebView* web_view() const { return web_view_; }
    [[nodiscard]] const shell::BridgeRouter& router() const { return *router_; }

    [[nodiscard]] platform::Clipboard& clipboard() { return *clipboard_; }
    [[nodiscard]] platform::Opener& opener() { return *opener_; }
    [[nodiscard]] platform::Revealer& revealer() { return *revealer_; }
    [[nodiscard]] platform::FolderPicker& folder_picker() { return *folder_picker_; }
    [[nodiscard]] platform::Tray& tray() { return *tray_; }

    // Runs `work` on the main thread's loop; may be called from any thread.
    static void post_to_main(std::function<void()> work);

    // Ends the loop; the shell's run then removes the tray and replaces the process with
    // `program` and the arguments the process started with.
    platform::PlatformResult<> restart(const std::filesystem::path& program) override;
    [[nodiscard]] const std::optional<std::filesystem::path>& restart_program() const {
        return restart_program_;
    }

    // Removes the tray icons (before a restart replaces the process).
    void remove_tray();

  private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_destroy(GtkWidget* widget, gpointer self);

    const shell::ShellContext& context_;
    std::shared_ptr<platform::Clipboard> clipboard_;
    std::shared_ptr<platform::Opener> opener_;
    std::shared_ptr<platform::Revealer> revealer_;
    std::shared_ptr<platform::FolderPicker> folder_picker_;
    std::shared_ptr<platform::Tray> tray_;
    std::unique_ptr<shell::BridgeRouter> router_;
    std::optional<std::filesystem::path> restart_program_;

    WebKitWebContext* web_context_ = nullptr;
    WebKitUserContentManager* content_manager_ = nullptr;
    GtkWindow* window_ = nullptr;
    WebKitWebView* web_view_ = nullptr;
};

// The shell's name on the session bus while it lives: a second start under the same id asks
// it, through the bus, to bring the window forward. Without a session bus (or with an id that
// is empty or not valid) it answers nobody, and the shell runs all the same.
class ShellBusName {
  public:
    ShellBusName(const std::string& application_id, DesktopShell& shell);
    ~ShellBusName();  // gives the name up
    ShellBusName(const ShellBusName&) = delete;
    ShellBusName& operator=(const ShellBusName&) = delete;

  private:
    static void on_activate(GApplication* app, gpointer shell);

    DesktopShell* shell_;
    GApplication* app_ = nullptr;
};

// What the window's run is given besides the context: start-up's part (program.h) and the
// host's.
struct WindowStartup {
    bridge::CommandDispatcher dispatcher;
    // Called once on the main thread after the window exists, before the first event is
    // served; its failure text ends the program.
    std::function<std::expected<void, std::string>()> setup_hook;
    // The facilities installed before the run; without them the shell makes its own.
    std::optional<DesktopFacilities> facilities;
    // Told of the shell once it exists, and with null before it goes.
    std::function<void(DesktopShell*)> on_shell;
    // The id under which the shell answers on the session bus, so that a second start on the
    // same data root brings this window forward (empty: it does not answer there).
    std::string application_id;
};

// Initialises GTK, builds the shell, registers its application id on the session bus (a
// session without a bus only loses the bringing forward), runs the hook and serves the loop
// until the window is closed or a restart is asked for. Answers the process's exit status: 0 after
// a normal end, 101 with "run Kestravon desktop shell: <why>" or "Failed to setup app: error
// encountered during setup hook: <text>" on standard error. A restart does not return.
[[nodiscard]] int run_desktop_shell(int argc, char** argv, const shell::ShellContext& context,
                                    WindowStartup startup);

// Asks the program registered under `application_id` on the session bus to bring its window
// forward; false when no session bus or no such program answers.
[[nodiscard]] bool present_running_shell(const std::string& application_id);

}  // namespace kestravon::window
