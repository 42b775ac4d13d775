/*
 * Puts a WebKitGTK view in a GTK window, answers its page requests from embedded files and passes
 * its script messages to the command router. run_desktop_shell drives it all: it starts GTK,
 * builds the shell, takes the bus name, runs the hook, serves the loop, then tears down in a fixed
 * order and may replace the process. The GTK and WebKit callbacks get the shell as a raw pointer,
 * so the destructor disconnects handlers before it lets objects go. Answers and restart requests
 * from other threads reach the main thread through post_to_main.
 */
#include "kestravon/window/desktop_shell.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kestravon/platform_linux/facilities.h"
#include "kestravon/shell/serve.h"
#include "kestravon/shell/window_icon.h"
#include "kestravon/support/json.h"

namespace kestravon::window {
namespace {

// Holds the id that the DesktopShell constructor records. Until then it is the default id, which
// equals that of no running thread, so post_to_main has to rely on its second test.
std::thread::id& main_thread() {
    static std::thread::id id;
    return id;
}

// The path of a kestravon://localhost/... address, without query or fragment, still escaped;
// nothing for another host.
std::optional<std::string> page_path(std::string_view uri) {
    const std::string prefix = std::string(kPageOrigin);
    if (!uri.starts_with(prefix)) {
        return std::nullopt;
    }
    std::string_view rest = uri.substr(prefix.size());
    if (!rest.empty() && rest.front() != '/') {
        return std::nullopt;
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    return std::string(rest);
}

// Stricter than page_path: the slash after the host is required, and a null address counts as not
// local.
bool is_local_page(const char* uri) {
    return uri != nullptr && std::string_view(uri).starts_with(std::string(kPageOrigin) + "/");
}

// One page call waiting for its answer: the reply and the script context its value lives in.
// Both are WebKit's objects and are released on the main thread only.
class PendingReply {
  public:
    // Takes a reference of its own on both objects, since a command may answer long after the
    // message handler has returned.
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void deliver(const bridge::BridgeAnswer& answer) const {
        if (!answer) {
            webkit_script_message_reply_return_error_message(reply_, answer.error().c_str());
            return;
        }
        // The replace handler puts U+FFFD in place of invalid UTF-8. With the library's default
        // handler dump() would throw here, inside a GTK callback, and the page would get no
        // answer.
        const std::string text =
            answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        JSCValue* value = jsc_value_new_from_json(context_, text.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

  private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

}  // namespace

ShellBusName::ShellBusName(const std::string& application_id, DesktopShell& shell)
    : shell_(&shell) {
    // On this early return app_ stays null, which the destructor checks for.
    if (application_id.empty() || g_application_id_is_valid(application_id.c_str()) == FALSE) {
        return;
    }
    app_ = g_application_new(application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    // Connected before registering, so an activation that comes in right after the name is taken
    // already finds its handler.
    g_signal_connect(app_, "activate", G_CALLBACK(on_activate), shell_);
    GError* error = nullptr;
    // Without a session bus there is no one to answer; the program runs all the same.
    if (g_application_register(app_, nullptr, &error) == FALSE) {
        g_clear_error(&error);
    }
}

ShellBusName::~ShellBusName() {
    if (app_ != nullptr) {
        // The handler carries a raw shell pointer, so it is cut off first in case something else
        // still holds a reference to the application.
        g_signal_handlers_disconnect_by_data(app_, shell_);
        g_object_unref(app_);  // gives the name up
    }
}

void ShellBusName::on_activate(GApplication*, gpointer shell) {
    GtkWindow* window = static_cast<DesktopShell*>(shell)->window();
    // The bus name can outlast the window: on_destroy clears the pointer while this object lives
    // on until run_desktop_shell resets it.
    if (window != nullptr) {
        gtk_window_present(window);
    }
}

// Works by registering under the same id. If another process already owns it, this instance
// becomes a remote one and activating it is forwarded to the owner. If nobody does, this process
// becomes the primary instance itself, is_remote is false, and the unref below gives the name up
// again.
bool present_running_shell(const std::string& application_id) {
    if (g_application_id_is_valid(application_id.c_str()) == FALSE) {
        return false;
    }
    GApplication* app = g_application_new(application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    bool asked = false;
    if (g_application_register(app, nullptr, &error) != FALSE &&
        g_application_get_is_remote(app) != FALSE) {
        g_application_activate(app);
        // The call goes out asynchronously; it must have left before this process ends.
        if (GDBusConnection* bus = g_application_get_dbus_connection(app); bus != nullptr) {
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        }
        asked = true;
    }
    g_clear_error(&error);
    g_object_unref(app);
    return asked;
}

// On the main thread the work runs before this returns, so callers there must be ready for its
// effects at once; from other threads it is queued and this returns without waiting. The ownership
// test also covers a thread that is running the default context before a shell has recorded its
// id.
void DesktopShell::post_to_main(std::function<void()> work) {
    if (std::this_thread::get_id() == main_thread() ||
        g_main_context_is_owner(g_main_context_default()) != FALSE) {
        work();
        return;
    }
    // Always queued from another thread: while no loop runs (before the window's loop starts,
    // after it ends) an invoke would find the context free and run the work on the calling
    // thread, touching GTK and WebKit off the main thread.
    auto* task = new std::function<void()>(std::move(work));
    // Returning G_SOURCE_REMOVE makes the work run once. The copy is deleted by the destroy
    // notification, not by the callback, so it is also freed if the source is removed without
    // having run.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

DesktopFacilities DesktopFacilities::linux_facilities(std::function<GtkWindow*()> parent) {
    DesktopFacilities facilities;
    facilities.clipboard = platform_linux::make_gtk_clipboard();
    facilities.opener = platform_linux::make_gio_opener();
    // Built on the opener made just above, so these two lines cannot change places.
    facilities.revealer = platform_linux::make_file_manager_revealer(*facilities.opener);
    facilities.folder_picker = platform_linux::make_gtk_folder_picker(std::move(parent));
    facilities.tray = platform_linux::make_indicator_tray();
    return facilities;
}

// The lambda is created before window_ is initialised, so it must not be called until construction
// is done. It reads the member at each call and therefore yields null after the window was closed.
DesktopShell::DesktopShell(const shell::ShellContext& context, bridge::CommandDispatcher dispatcher)
    : DesktopShell(context, std::move(dispatcher),
                   DesktopFacilities::linux_facilities([this] { return window_; })) {}

DesktopShell::DesktopShell(const shell::ShellContext& context, bridge::CommandDispatcher dispatcher,
                           DesktopFacilities facilities)
    : context_(context),
      clipboard_(std::move(facilities.clipboard)),
      opener_(std::move(facilities.opener)),
      revealer_(std::move(facilities.revealer)),
      folder_picker_(std::move(facilities.folder_picker)),
      tray_(std::move(facilities.tray)) {
    // Recorded before anything else in the body, so that post_to_main recognises this thread from
    // the first callback on.
    main_thread() = std::this_thread::get_id();
    // The configuration must list at least one window; front() on an empty list is undefined.
    const shell::WindowConfig& config = context.config.windows.front();

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, config.title.c_str());
    gtk_window_set_default_size(window_, static_cast<gint>(config.width),
                                static_cast<gint>(config.height));
    // The icon's bytes stay in read-only data; the pixbuf only refers to them.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.window_icon.data(), GDK_COLORSPACE_RGB, TRUE,
                                               8, shell::kWindowIconSize, shell::kWindowIconSize,
                                               shell::kWindowIconSize * 4, nullptr, nullptr);
    // The window takes its own reference, so ours is dropped next. The pixbuf has no release
    // function for its pixels, and each row is the icon size times 4 bytes (RGB and alpha).
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

    // Made before the web view so that it exists when the first page message arrives. It gets
    // plain pointers to the clipboard and opener; being declared after them in the class, it is
    // destroyed before they are.
    router_ = std::make_unique<shell::BridgeRouter>(
        context_, shell::BridgeFacilities{clipboard_.get(), opener_.get()}, std::move(dispatcher));

    web_context_ = webkit_web_context_new();
    // The scheme has to be known to the context before the load at the end of this constructor,
    // which already asks for a kestravon address.
    webkit_web_context_register_uri_scheme(web_context_, "kestravon", on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, "kestravon");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kestravon");

    content_manager_ = webkit_user_content_manager_new();
    // Injected at document start so the settings are in place before the page's own scripts run,
    // and again after a reload. Only the top frame gets them, not embedded frames.
    const std::string settings = shell::page_settings_script(context.settings);
    WebKitUserScript* script =
        webkit_user_script_new(settings.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_manager_, script);
    webkit_user_script_unref(script);
    // The part after the double colon is the signal's detail: only messages posted to that handler
    // name arrive. Connecting comes before registering so that no message can slip in between.
    const std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandler);
    g_signal_connect(content_manager_, signal.c_str(), G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_manager_, std::string(kBridgeHandler).c_str(), nullptr);

    // Context and content manager can only be set while the view is being constructed, hence
    // g_object_new. The view starts with a floating reference that the window takes over when it
    // is added, so web_view_ is a borrowed pointer.
    web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                             "user-content-manager", content_manager_, nullptr));
    g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
    gtk_widget_show_all(GTK_WIDGET(window_));
    const std::string address = std::string(kPageOrigin) + "/" + config.address;
    webkit_web_view_load_uri(web_view_, address.c_str());
}

DesktopShell::~DesktopShell() {
    remove_tray();
    if (window_ != nullptr) {
        // Without the disconnect, destroying the window would call on_destroy, which could quit a
        // main loop still running. If the user already closed the window, window_ is null and this
        // block is skipped.
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
        window_ = nullptr;
    }
    if (content_manager_ != nullptr) {
        g_signal_handlers_disconnect_by_data(content_manager_, this);
        // Drops the constructor's own reference; the web view held another one of its own.
        g_object_unref(content_manager_);
    }
    if (web_context_ != nullptr) {
        g_object_unref(web_context_);
    }
}

void DesktopShell::remove_tray() {
    tray_.reset();
}

// Success here means only that the request was accepted: the process is replaced later, in
// run_desktop_shell. The path is captured by copy because the caller's may be gone when queued
// work runs, and the shell must still exist at that moment.
platform::PlatformResult<> DesktopShell::restart(const std::filesystem::path& program) {
    post_to_main([this, program] {
        restart_program_ = program;
        // At level 0 no loop is running, and gtk_main_quit may only be called inside one.
        if (gtk_main_level() > 0) {
            gtk_main_quit();
        }
    });
    return {};
}

void DesktopShell::on_destroy(GtkWidget*, gpointer self) {
    auto* shell = static_cast<DesktopShell*>(self);
    // GTK is tearing both widgets down, so the borrowed pointers are cleared; window(), on_message
    // and the destructor depend on null meaning closed. The shell object itself lives on.
    shell->window_ = nullptr;
    shell->web_view_ = nullptr;
    if (gtk_main_level() > 0) {
        gtk_main_quit();
    }
}

void DesktopShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    const auto* desktop = static_cast<const DesktopShell*>(self);
    const std::optional<std::string> path = page_path(webkit_uri_scheme_request_get_uri(request));
    // Stays empty both for an address on another host and for a path without an embedded file, so
    // the two end in the same not-found error.
    std::optional<shell::ServedFile> served;
    if (path) {
        served = shell::serve_embedded(desktop->context_.assets, *path,
                                       desktop->context_.config.content_security_policy);
    }
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = served->body.size();
    // g_bytes_new copies the body. WebKit may read the stream after this function has returned,
    // when `served` no longer exists.
    GBytes* bytes = g_bytes_new(served->body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    if (served->content_security_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    served->content_security_policy->c_str());
    }
    // The response takes ownership of the headers, which is why they are not released with the
    // objects below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Turns one page message into a BridgeRequest and gives the router a copyable answer. The copies
// share one PendingReply, so the reply and its script context live until the last copy is gone.
// Returning TRUE tells WebKit that the reply is taken care of, even if it comes later.
gboolean DesktopShell::on_message(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) {
    const auto* desktop = static_cast<const DesktopShell*>(self);
    // A command answered from a worker's task can leave the last reference there; WebKit's
    // objects are not to be released on any thread but the main one.
    const std::shared_ptr<PendingReply> pending(
        new PendingReply(reply, jsc_value_get_context(value)),
        [](PendingReply* released) { post_to_main([released] { delete released; }); });
    const bridge::Answer answer([pending](bridge::BridgeAnswer result) {
        post_to_main([pending, result = std::move(result)] { pending->deliver(result); });
    });

    gchar* text = jsc_value_to_json(value, 0);
    // The page's arguments are copied on their way to a command: the depth limit of the
    // strict reader keeps every such copy shallow.
    auto parsed = support::json::parse_strict<nlohmann::json>(text != nullptr ? text : "");
    g_free(text);
    const nlohmann::json message = parsed ? std::move(*parsed) : nlohmann::json();
    // The order matters: message is const, and indexing a const JSON object with an absent key is
    // undefined, so contains() has to come before each lookup.
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string() ||
        (message.contains("args") && !message["args"].is_object())) {
        answer(std::unexpected(std::string("the command message must be {cmd, args}")));
        return TRUE;
    }
    shell::BridgeRequest request;
    request.name = message["cmd"].get<std::string>();
    request.window_label = std::string(shell::kMainWindowLabel);
    // The origin comes from the view's current address, not from anything in the message. With the
    // view already gone the address is null and the call counts as Remote.
    const char* uri =
        desktop->web_view_ != nullptr ? webkit_web_view_get_uri(desktop->web_view_) : nullptr;
    request.origin = is_local_page(uri) ? shell::CallOrigin::Local : shell::CallOrigin::Remote;
    // Absent args become an empty object, so the router gets an object in either case.
    request.args = message.contains("args") ? message["args"] : nlohmann::json::object();
    desktop->router_->route(request, answer);
    return TRUE;
}

gboolean DesktopShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self) {
    // Must come before the cast below: a response decision is of another class and has no
    // navigation action. FALSE, here and further down, leaves the decision to WebKit's default
    // handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (webkit_navigation_action_get_navigation_type(action) !=
            WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
        webkit_navigation_action_get_mouse_button(action) != 1) {
        return FALSE;
    }
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    if ((modifiers & (GDK_META_MASK | GDK_MOD1_MASK)) != 0) {
        return FALSE;
    }
    // A plain click on an https link stays in the view, while the same click with Control held, or
    // on a link that opens a new window, goes to the opener.
    const bool elsewhere = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                           (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!elsewhere || uri == nullptr) {
        return FALSE;
    }
    const std::string_view address(uri);
    const bool handed_over = address.starts_with("http:") || address.starts_with("https:") ||
                             address.starts_with("mailto:") || address.starts_with("tel:");
    if (!handed_over) {
        return FALSE;
    }
    // Ignoring the decision stops the view from following the link as well, and TRUE keeps other
    // handlers from deciding it again.
    webkit_policy_decision_ignore(decision);
    // The page learns nothing of the outcome, as with a link it follows itself.
    (void)static_cast<const DesktopShell*>(self)->router_->open_url({{"url", address}});
    return TRUE;
}

int run_desktop_shell(int argc, char** argv, const shell::ShellContext& context,
                      WindowStartup startup) {
    // The arguments as started, for a restart; GTK removes its own options from argv.
    std::vector<std::string> arguments(argv, argv + argc);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "run Kestravon desktop shell: cannot open the display\n");
        return 101;
    }
    auto shell = startup.facilities
                     ? std::make_unique<DesktopShell>(context, std::move(startup.dispatcher),
                                                      std::move(*startup.facilities))
                     : std::make_unique<DesktopShell>(context, std::move(startup.dispatcher));
    // Whoever was told of the shell hears of its end on every way out.
    struct Told {
        std::function<void(DesktopShell*)>& on_shell;
        explicit Told(std::function<void(DesktopShell*)>& f, DesktopShell* shell) : on_shell(f) {
            if (on_shell) {
                on_shell(shell);
            }
        }
        ~Told() {
            if (on_shell) {
                on_shell(nullptr);
            }
        }
        Told(const Told&) = delete;
        Told& operator=(const Told&) = delete;
    };
    // Declared after the shell and before the bus name, so an early return ends them in the same
    // order as the resets at the end: name, notice, then shell.
    std::optional<Told> told(std::in_place, startup.on_shell, shell.get());
    std::optional<ShellBusName> presence(std::in_place, startup.application_id, *shell);
    if (startup.setup_hook) {
        if (auto hooked = startup.setup_hook(); !hooked) {
            std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                         hooked.error().c_str());
            return 101;
        }
    }
    // The hook may have let the window be closed. Its destroy signal would then be past, and
    // nothing would be left to end a loop started now.
    if (shell->window() != nullptr) {
        gtk_main();
    }
    // A copy, because restart_program() returns a reference into the shell, which is destroyed
    // below.
    const std::optional<std::filesystem::path> restart = shell->restart_program();
    // Before a restart's new image registers the same name.
    presence.reset();
    told.reset();
    shell.reset();
    if (!restart) {
        return 0;
    }
    // These pointers lead into the strings of `arguments`, which must stay unchanged until execv.
    // The first entry is still the name the process was started with, even if the restart names
    // another program.
    std::vector<char*> exec_argv;
    for (std::string& argument : arguments) {
        exec_argv.push_back(argument.data());
    }
    exec_argv.push_back(nullptr);
    ::execv(restart->c_str(), exec_argv.data());
    // Reached only when execv failed, since on success it does not return. The shell is already
    // gone by then, so all that is left is to report the reason and exit.
    std::fprintf(stderr, "run Kestravon desktop shell: restart %s: %s\n", restart->c_str(),
                 std::strerror(errno));
    return 101;
}

}  // namespace kestravon::window
