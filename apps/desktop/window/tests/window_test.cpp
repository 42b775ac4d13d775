// The real window on the real embedded page, on a private display and session bus (see
// test-support/desktop/run-desktop-session): scripts run in the page, the tray is read over
// D-Bus, and the desktop services are the recording stand-ins of that session.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "kestravon/commands/command_dispatcher.h"
#include "kestravon/data_root/data_root.h"
#include "kestravon/github_account/keychain_store.h"
#include "kestravon/program/instance_lock.h"
#include "kestravon/program/setup_hook.h"
#include "kestravon/store/sync_roots.h"
#include "kestravon/support/core_dumps.h"
#include "kestravon/support/process.h"
#include "kestravon/support/unique_fd.h"
#include "kestravon/testing/command_surface.h"
#include "kestravon/testing/fake_keychain.h"
#include "kestravon/testing/temp_dir.h"
#include "kestravon/testing/time_scale.h"
#include "kestravon/window/desktop_shell.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace kestravon::window {
namespace {

namespace fs = std::filesystem;
using bridge::Answer;
using bridge::CommandCall;
using bridge::CommandDispatcher;
using program::application_id_for;
using program::InstanceLock;
using shell::ShellContext;
using shell::ShellSettings;

// Serves the loop until `done` holds. The deadline only stops a broken run from hanging: 60 s,
// far beyond what the window takes on a machine at ordinary load, stretched by the time scale.
template <typename Predicate>
bool serve_until(Predicate done) {
    const auto deadline =
        std::chrono::steady_clock::now() + kestravon::testing::scaled(std::chrono::seconds(60));
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // FALSE keeps the iteration from blocking, so the deadline is looked at even when no event
        // arrives. The second check of done() skips the 2 ms sleep when this iteration satisfied
        // it. A predicate can therefore run twice per pass and must bear being repeated; it may
        // also serve the loop itself, as those that call run_in_page do.
        g_main_context_iteration(nullptr, FALSE);
        if (!done()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return true;
}

fs::path records() {
    // The session has to set this variable, since a path cannot be built from a null pointer.
    return fs::path(std::getenv("KESTRAVON_DESKTOP_RECORDS"));
}

// A file that does not exist yet gives an empty list, because the stream fails to open and getline
// stops at once. Tests rely on this when they count lines before a service has recorded anything.
std::vector<std::string> record_lines(const std::string& name) {
    std::ifstream in(records() / name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A result of a script: its JSON value, or the message of the exception it raised.
using ScriptResult = std::expected<nlohmann::json, std::string>;

// Runs `body` as an async function in the page and waits for its promise.
ScriptResult run_in_page(WebKitWebView* view, const std::string& body) {
    // The completion callback writes here through its data pointer. It runs on this same thread,
    // from the loop served below, so the two fields need no lock.
    struct Outcome {
        bool done = false;
        ScriptResult result = std::unexpected(std::string("no result"));
    } outcome;
    // The length -1 means a null-terminated body. The null world name selects the page's own
    // script world, so a body sees what the page's scripts put on window, such as
    // kestravonSettings.
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            // A null value means that the script raised or its promise was rejected. The GError
            // then belongs to this callback, which copies the message before freeing it.
            if (value == nullptr) {
                out->result = std::unexpected(std::string(error->message));
                g_error_free(error);
            } else {
                // undefined has no JSON form, so a body without a return statement yields a JSON
                // null instead of a parse error.
                gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                out->result = nlohmann::json::parse(json != nullptr ? json : "null");
                g_free(json);
                g_object_unref(value);
            }
            out->done = true;
        },
        &outcome);
    // EXPECT is used because ASSERT cannot return from a function with a result. After a timeout
    // the caller gets the initial "no result" error.
    EXPECT_TRUE(serve_until([&] { return outcome.done; })) << body;
    return outcome.result;
}

// A bridge call from the page: {"value": ...} or {"error": message}.
nlohmann::json page_call(WebKitWebView* view, const std::string& name,
                         const nlohmann::json& args = nlohmann::json::object()) {
    nlohmann::json call = nlohmann::json::object();
    call["cmd"] = name;
    call["args"] = args;
    // The dumped JSON is pasted into the script as an object literal, so quotes and non-ASCII text
    // in the arguments need no further escaping.
    const std::string message = call.dump();
    const auto result = run_in_page(
        view, "try { return {value: await window.webkit.messageHandlers.kestravonIpc.postMessage(" +
                  message +
                  ")}; } catch (e) { return {error: e instanceof Error ? e.message : "
                  "String(e), isError: e instanceof Error}; }");
    // Reached when the wrapper script itself gives no result, since a rejected bridge call is
    // caught inside it. The separate key cannot equal an expected value or error object, so the
    // comparison in the test fails and prints the message.
    if (!result) {
        return nlohmann::json{{"script_failed", result.error()}};
    }
    return *result;
}

bool page_loaded(WebKitWebView* view) {
    // A view that was never given an address is not loading either; the URI check tells that state
    // from a finished load.
    return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr;
}

// Whether every process this one started has ended and been reaped (GLib reaps the web
// engine's processes as they end).
bool no_child_left() {
    siginfo_t info{};
    // WNOWAIT leaves an ended child in place, so GLib can still collect its status, and WNOHANG
    // keeps the call from blocking. A child that has ended but is not yet reaped makes waitid
    // return 0, so the answer is still false; ECHILD comes when no child remains at all.
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// WebKit keeps a small cycle of its own objects for every web view it builds, made while the view
// is constructed and left when the view is finalized. Only WebKit's library could name it in a
// suppression, and that would also hide what the shell's own callbacks leak (they run under
// WebKit's frames), so the shell's construction is left out of the leak check instead; that the
// shell lets go of its window and web engine is checked after each case.
class LeakCheckPause {
  public:
    // The destructor undoes this at the end of the scope. Without the sanitizer macro both bodies
    // are empty and the guard has no effect.
    LeakCheckPause() {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_disable();
#endif
    }
    ~LeakCheckPause() {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_enable();
#endif
    }
    // A copy would call __lsan_enable a second time with no __lsan_disable of its own, and the
    // calls have to pair up.
    LeakCheckPause(const LeakCheckPause&) = delete;
    LeakCheckPause& operator=(const LeakCheckPause&) = delete;
};

// A task command the test answers itself, from a thread of its own.
struct HeldCall {
    std::mutex lock;
    std::condition_variable changed;
    // Empty until the page's held_task call reaches the handler, which stores the answer function
    // under lock. A newer call overwrites it, so a test that expects a second call resets it first
    // and waits for it to fill again.
    std::optional<Answer> answer;
};

// The application's main-thread work, carried to the window's loop.
class WindowMainThread final : public runtime::MainThread {
  public:
    void post(std::function<void()> work) override { DesktopShell::post_to_main(std::move(work)); }
};

// The real command surface over the session's HOME.
CommandDispatcher real_commands(std::shared_ptr<runtime::Application>& app) {
    auto context = testing::command_context(
        runtime::ApplicationParts{.main_thread = std::make_shared<WindowMainThread>()},
        testing::unreachable_github(),
        std::make_shared<github_account::PlatformGitHubCredentialStore>(
            std::make_shared<testing::FakeKeychain>()),
        data_root::data_root_for_home(std::getenv("HOME")));
    // An empty dispatcher stands for failure; the test checks for it with ASSERT_TRUE before
    // making a call.
    if (!context) {
        return {};
    }
    // The caller gets its share of the application here because the next statement moves the
    // context away.
    app = context->app;
    return commands::command_dispatcher(*std::move(context));
}

class WindowTest : public ::testing::Test {
  protected:
    // gtk_init_check reports a missing display by returning false, where gtk_init would end the
    // process, so the suite fails with a message instead.
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

    void SetUp() override {
        ShellSettings settings = ShellSettings::production();
        context_ = shell::build_shell_context(shell::embedded_web_files(), settings);
        ASSERT_TRUE(context_);
        {
            const LeakCheckPause pause;
            // Returning true means that the call was taken, even if its answer comes later. Names
            // other than the two test commands go to commands_, which is read at the time of the
            // call, so a test can install the real commands after the shell is built. While
            // commands_ is empty the result is false, and the page is told that the command was
            // not found.
            shell_ = std::make_unique<DesktopShell>(*context_, [this](const CommandCall& call) {
                if (call.name == "fail_now") {
                    call.answer(std::unexpected(std::string("sync_in_progress")));
                    return true;
                }
                if (call.name == "held_task") {
                    const std::lock_guard guard(held_.lock);
                    held_.answer = call.answer;
                    held_.changed.notify_all();
                    return true;
                }
                return commands_ && commands_(call);
            });
        }
        ASSERT_TRUE(serve_until([&] { return page_loaded(view()); }));
        // The page has mounted its root view.
        ASSERT_TRUE(serve_until([&] {
            // Before the root element exists the script raises an exception; value_or turns that
            // into 0, so the loop simply asks again.
            return run_in_page(view(), "return document.getElementById('app').childElementCount;")
                       .value_or(0) > 0;
        }));
    }

    void TearDown() override {
        // SetUp may have stopped at an assertion before the shell was built.
        if (!shell_) {
            return;
        }
        // The shell lets go of the window and the web engine, and the engine's processes end.
        gpointer window = shell_->window();
        gpointer engine = view() != nullptr ? webkit_web_view_get_context(view()) : nullptr;
        // The loop runs over the addresses of the two locals because GObject writes null into a
        // registered location when its object goes away. After the shell is reset, a variable that
        // is not null shows that something still holds a reference.
        for (gpointer* object : {&window, &engine}) {
            if (*object != nullptr) {
                g_object_add_weak_pointer(G_OBJECT(*object), object);
            }
        }
        shell_.reset();
        for (gpointer* object : {&window, &engine}) {
            EXPECT_EQ(*object, nullptr);
            if (*object != nullptr) {
                // The registered locations are locals of this function. An object that outlived
                // the shell would later write null into a dead stack frame if its registration
                // stayed.
                g_object_remove_weak_pointer(G_OBJECT(*object), object);
            }
        }
        EXPECT_TRUE(serve_until(no_child_left)) << "a process of the web engine is still running";
        // Runs what is still queued, so that leftovers of this case are not delivered during the
        // next one. The result is ignored, as this is tidying and not a check.
        serve_until([] { return !g_main_context_pending(nullptr); });
    }

    WebKitWebView* view() const { return shell_->web_view(); }

    // The shell is built from this context, which is declared first and so destroyed last. The
    // shell's handler also reaches held_ and commands_, declared after shell_ and hence destroyed
    // before it; TearDown resets the shell explicitly while they still exist.
    std::optional<ShellContext> context_;
    std::unique_ptr<DesktopShell> shell_;
    HeldCall held_;
    // Set by the tests that call the real commands.
    std::shared_ptr<runtime::Application> app_;
    CommandDispatcher commands_;
};

TEST_F(WindowTest, TheMainWindowShowsThePageAtItsSizeWithTitleAndIcon) {
    // The window has a title of its own; document.title, checked below, is a different and longer
    // text.
    EXPECT_STREQ(gtk_window_get_title(shell_->window()), "Kestravon");
    GdkPixbuf* icon = gtk_window_get_icon(shell_->window());
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 512);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 512);
    EXPECT_EQ(
        run_in_page(view(), "return [location.href, innerWidth, innerHeight, document.title];"),
        ScriptResult(nlohmann::json{"kestravon://localhost/index.html", 1024, 768,
                                    "Kestravon · 安心同步每一份文件"}));
    EXPECT_EQ(run_in_page(view(), "return window.kestravonSettings;"),
              ScriptResult(nlohmann::json{{"githubWebBase", "https://github.com/"},
                                          {"downloadPage", "https://kestravon.app"}}));

    // A look at the page as the window shows it.
    bool done = false;
    cairo_surface_t* snapshot = nullptr;
    // The callback receives a single data pointer, so the flag and the surface travel as a pair of
    // addresses. Both locals stay in place while the loop is served below.
    std::pair<bool*, cairo_surface_t**> outcome(&done, &snapshot);
    webkit_web_view_get_snapshot(
        view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<std::pair<bool*, cairo_surface_t**>*>(data);
            *out->second =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            *out->first = true;
        },
        &outcome);
    ASSERT_TRUE(serve_until([&] { return done; }));
    // The finish call discards its error, so a failed snapshot shows up here as a null surface.
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(cairo_image_surface_get_width(snapshot), 1024);
    // Saves the picture for a person to look at when the variable is set. The outcome of writing
    // it does not affect the test.
    if (const char* out = std::getenv("KESTRAVON_SNAPSHOT_PATH")) {
        cairo_surface_write_to_png(snapshot, out);
    }
    cairo_surface_destroy(snapshot);
}

TEST_F(WindowTest, PathsNamingNoFileAndEscapedPathsServeThePage) {
    // Two paths that match no file, one of them nested, and one where %2E stands for the dot of
    // index.html. All three must end at the same page, and the bridge call at the foot of the loop
    // shows that commands still work from that address.
    for (const char* path : {"/settings", "/index%2Ehtml", "/projects/x"}) {
        SCOPED_TRACE(path);
        const std::string address = std::string("kestravon://localhost") + path;
        webkit_web_view_load_uri(view(), address.c_str());
        ASSERT_TRUE(serve_until([&] {
            // The script is skipped while the view is still loading. A script that fails counts as
            // null, which differs from the title, so the loop tries again.
            return page_loaded(view()) &&
                   run_in_page(view(), "return document.title;").value_or(nlohmann::json()) ==
                       "Kestravon · 安心同步每一份文件";
        }));
        EXPECT_EQ(page_call(view(), "plugin:app|version"), (nlohmann::json{{"value", "0.3.30"}}));
    }
    // The fallback also covers a fetch made by the page: a missing asset answers with the page's
    // HTML and its content type.
    const auto page = run_in_page(view(), R"(
        const r = await fetch('/assets/none');
        return [r.headers.get('content-type'), (await r.text()).includes('<div id="app">')];)");
    EXPECT_EQ(page.value_or(nlohmann::json()), (nlohmann::json{"text/html", true}));
}

TEST_F(WindowTest, ThePolicyBlocksOtherHostsAndAdmitsDataImages) {
    // A real listener, so that only the policy can keep the page from reaching it.
    support::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // The zeroed address leaves the port at 0, which lets the kernel choose a free one;
    // getsockname below reads back which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);

    const auto fetched =
        run_in_page(view(), "try { await fetch('http://127.0.0.1:" + std::to_string(port) +
                                "/'); return 'reached'; } catch (e) { return 'blocked'; }");
    EXPECT_EQ(fetched, ScriptResult(nlohmann::json("blocked")));
    // The script would also report 'blocked' if the request went out and the reply was refused for
    // lack of CORS headers. An empty accept queue rules that out. The socket is non-blocking, so
    // accept returns at once with an error when nobody has connected.
    EXPECT_LT(::accept(listener.get(), nullptr, nullptr), 0);

    const auto image = run_in_page(view(), R"(
        return await new Promise((resolve) => {
            const img = new Image();
            img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
            img.onerror = () => resolve('failed');
            img.src = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
        });)");
    // A pair of numbers can come from onload alone, once the image was admitted and decoded; a
    // refusal would give 'failed'.
    EXPECT_EQ(image, ScriptResult(nlohmann::json{1, 1}));
}

// A second start of the program on the data root this window's program holds finds the lock
// held, asks the window through the session bus to come forward, and ends; the window, hidden
// meanwhile, shows again.
TEST_F(WindowTest, ASecondStartOnTheSameDataRootBringsTheWindowForwardAndEnds) {
    const fs::path data_root = data_root::data_root_for_home(std::getenv("HOME"));
    // Has to stay alive until the second process has ended, since finding the lock held is what
    // sends that process to the running window.
    auto held = InstanceLock::acquire(data_root);
    ASSERT_TRUE(held);
    // The bus name comes from the data root through application_id_for, so a second start on the
    // same root works out the same name and can find this window.
    const ShellBusName name(application_id_for(data_root), *shell_);
    gtk_widget_hide(GTK_WIDGET(shell_->window()));
    // Confirms that the window is hidden first; otherwise the visibility check further down could
    // pass without the second process having done anything.
    ASSERT_TRUE(serve_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(shell_->window())); }));

    const testing::TempDir scratch;
    testing::write_file(scratch / "settings.json", "{}");
    support::process::SpawnOptions second;
    second.program = KESTRAVON_TESTHOST;
    second.arguments = {"--settings", (scratch / "settings.json").string()};
    second.stdout_mode = support::process::Output::Null;
    second.stderr_mode = support::process::Output::Null;
    auto child = support::process::Child::spawn(second);
    ASSERT_TRUE(child);
    std::optional<support::process::ExitStatus> ended;
    // The child is polled instead of waited for, because this thread's loop has to answer the
    // child's request in the meantime. The status is kept once it arrives, so the child is not
    // asked again while the window is still to appear.
    EXPECT_TRUE(serve_until([&] {
        if (!ended) {
            ended = child->wait_for(std::chrono::milliseconds(0));
        }
        return ended && gtk_widget_get_visible(GTK_WIDGET(shell_->window()));
    }));
    // After a timeout the child is killed and collected, so ended holds a value below and TearDown
    // does not find a process left behind.
    if (!ended) {
        child->kill_group();
        ended = child->wait();
    }
    EXPECT_TRUE(ended->success()) << ended->code;
}

TEST_F(WindowTest, TheBridgeAnswersShellCommandsAndRefusesOthers) {
    EXPECT_EQ(page_call(view(), "plugin:app|version"), (nlohmann::json{{"value", "0.3.30"}}));
    // The refusal names the command and reaches the page as a rejected promise carrying an Error
    // object, which is what isError records.
    EXPECT_EQ(page_call(view(), "plugin:window|set_title", {{"value", "x"}}),
              (nlohmann::json{{"error", "Command plugin:window|set_title not allowed by ACL"},
                              {"isError", true}}));
    // The fixture's handler answers this one during the call itself, with a bare error string; the
    // page still receives an Error.
    EXPECT_EQ(page_call(view(), "fail_now"),
              (nlohmann::json{{"error", "sync_in_progress"}, {"isError", true}}));
    // commands_ is empty in this test, so the handler returns false and the shell supplies the
    // message.
    EXPECT_EQ(page_call(view(), "no_such_command"),
              (nlohmann::json{{"error", "Command no_such_command not found"}, {"isError", true}}));
}

TEST_F(WindowTest, TheSetupStatusAnswersThePageThroughTheBridge) {
    commands_ = real_commands(app_);
    ASSERT_TRUE(commands_);
    const nlohmann::json answer = page_call(view(), "setup_status");
    // Stops here if the call failed: indexing a constant JSON object with a key it lacks is
    // undefined.
    ASSERT_TRUE(answer.contains("value")) << answer.dump();
    EXPECT_EQ(answer["value"]["configured"], false);
    EXPECT_EQ(answer["value"]["projects"], nlohmann::json::array());
    EXPECT_EQ(answer["value"]["credentialMode"], "system_secure_storage");
    // The page's argument is spelled workspaceId, and leaving it out is reported before a project
    // is looked for.
    EXPECT_EQ(page_call(view(), "select_project", nlohmann::json::object()),
              (nlohmann::json{{"error",
                               "invalid args `workspaceId` for command `select_project`: command "
                               "select_project missing required key workspaceId"},
                              {"isError", true}}));
}

TEST_F(WindowTest, WorkPostedFromAnotherThreadWaitsForTheWindowsLoopEvenWhileNoneRuns) {
    // No loop iterates while the other thread posts: the work waits instead of running there.
    const std::thread::id window_thread = std::this_thread::get_id();
    std::optional<std::thread::id> ran_on;
    // Joining at once means that the post is complete before the next check, while no loop has
    // run. A plain g_main_context_invoke would run the work on the posting thread here, because no
    // thread owns the context.
    std::jthread([&] {
        DesktopShell::post_to_main([&] { ran_on = std::this_thread::get_id(); });
    }).join();
    // Still empty after the join, so the work was queued rather than run by the other thread.
    EXPECT_FALSE(ran_on.has_value());
    ASSERT_TRUE(serve_until([&] { return ran_on.has_value(); }));
    EXPECT_EQ(*ran_on, window_thread);

    // Posted on the window's thread, it runs at once, as before.
    bool at_once = false;
    DesktopShell::post_to_main([&] { at_once = true; });
    EXPECT_TRUE(at_once);
}

TEST_F(WindowTest, ATaskAnswerFromAnotherThreadReachesThePageOnceAlsoAcrossAReload) {
    // Answered while the page waits.
    run_in_page(view(),
                "window.held = window.webkit.messageHandlers.kestravonIpc.postMessage("
                "{cmd: 'held_task', args: {}}).then((v) => ({value: v}));");
    // The script above stores the promise without returning it, so run_in_page did not wait for
    // the answer. This wait ends when the handler has stored the answer function.
    ASSERT_TRUE(serve_until([&] {
        const std::lock_guard guard(held_.lock);
        return held_.answer.has_value();
    }));
    // The temporary jthread joins at the end of the statement, so the answer has been given before
    // the page is asked for it. Delivery to the page still needs the loop, which run_in_page
    // serves.
    std::jthread([&] { EXPECT_TRUE((*held_.answer)(nlohmann::json{{"ok", 1}})); });
    EXPECT_EQ(run_in_page(view(), "return await window.held;"),
              ScriptResult(nlohmann::json{{"value", {{"ok", 1}}}}));

    // Answered after the page that asked has gone.
    held_.answer.reset();
    // Returns null and not the promise: an async function waits for a promise it returns, and
    // run_in_page would then hang until the held call was answered.
    run_in_page(view(),
                "window.webkit.messageHandlers.kestravonIpc.postMessage({cmd: 'held_task', args: "
                "{}}); return null;");
    ASSERT_TRUE(serve_until([&] {
        const std::lock_guard guard(held_.lock);
        return held_.answer.has_value();
    }));
    // The reload discards the page that holds the promise, while the test keeps the answer
    // function.
    webkit_web_view_reload(view());
    ASSERT_TRUE(serve_until([&] { return page_loaded(view()); }));
    // Both flags start with the opposite of the expected value, so an answer that was not given
    // could not pass as correct.
    bool first = false;
    bool second = true;
    std::jthread([&] {
        first = (*held_.answer)(nlohmann::json("late"));
        second = (*held_.answer)(nlohmann::json("later"));
    });
    // The first answer is accepted although its page has gone; the second is refused, because a
    // call can be answered once.
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    // Lets the late answer's queued work run now, so that the bridge call after it proves the
    // reloaded page unharmed by it.
    serve_until([] { return !g_main_context_pending(nullptr); });
    EXPECT_EQ(page_call(view(), "plugin:app|version"), (nlohmann::json{{"value", "0.3.30"}}));
}

// The tray icon as a tray host sees it over the bus.
struct TrayReading {
    // Stays empty while the icon cannot be read, which is the sign that the test polls on.
    std::string title;
    std::string item_label;
    // Starts as true because a tray menu may leave out properties that have their default value,
    // and enabled is the default. An item counts as disabled when the menu says so.
    bool item_enabled = true;
    std::size_t items = 0;
};

// Calls an object of this same process through the bus, addressed by the connection's unique name.
// The call has to be asynchronous: the reply is produced by the loop of this very thread, which a
// synchronous call would block. The result is null on failure; otherwise the caller owns it and
// must unref it.
GVariant* call_self(const char* path, const char* interface, const char* method,
                    GVariant* parameters) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    struct Outcome {
        bool done = false;
        GVariant* reply = nullptr;
    } outcome;
    g_dbus_connection_call(
        bus, g_dbus_connection_get_unique_name(bus), path, interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            out->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            out->done = true;
        },
        &outcome);
    serve_until([&] { return outcome.done; });
    g_object_unref(bus);
    return outcome.reply;
}

TrayReading read_tray() {
    TrayReading reading;
    const char* item = "/org/ayatana/NotificationItem/kestravon_status";
    GVariant* title = call_self(item, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"));
    GVariant* menu = call_self(item, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    // Both properties are needed: the title for the reading, the menu path for the second query.
    // The empty reading makes the caller try again.
    if (title == nullptr || menu == nullptr) {
        return reading;
    }
    GVariant* value = nullptr;
    // Properties.Get wraps its answer in a variant, and "(v)" unpacks it into a new reference. The
    // string inside belongs to that reference, so it is copied before the unref.
    g_variant_get(title, "(v)", &value);
    reading.title = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_get(menu, "(v)", &value);
    const std::string menu_path = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(title);
    g_variant_unref(menu);

    // Asks for the layout from node 0, the root, with depth -1 for the whole tree and an empty
    // list of names, which means all properties.
    GVariant* layout = call_self(menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                 g_variant_new("(iias)", 0, -1, nullptr));
    if (layout == nullptr) {
        return reading;
    }
    guint revision = 0;
    GVariant* root = nullptr;
    // The reply is a revision and the root node; the @ takes the node as one value instead of
    // unpacking it. A node is a tuple of id, properties and children, so index 2 holds the
    // children and index 1, used below, the properties.
    g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    reading.items = g_variant_n_children(children);
    if (reading.items > 0) {
        // Children are boxed in variants, so the first item takes two steps to reach: the array
        // element, then the value in it.
        GVariant* boxed = g_variant_get_child_value(children, 0);
        GVariant* child = g_variant_get_variant(boxed);
        GVariant* properties = g_variant_get_child_value(child, 1);
        const gchar* label = nullptr;
        // "&s" lends a pointer into properties, so the label has to be copied before properties is
        // released below.
        if (g_variant_lookup(properties, "label", "&s", &label)) {
            reading.item_label = label;
        }
        gboolean enabled = TRUE;
        if (g_variant_lookup(properties, "enabled", "b", &enabled)) {
            reading.item_enabled = enabled;
        }
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    return reading;
}

TEST_F(WindowTest, TheTrayCarriesTheStatusTextInItsTitleAndOneDisabledItem) {
    const testing::TempDir home;
    sync::SyncEnablement enablement;
    const auto preferences =
        sync_preference::SyncPreferenceStore(home.path() / "sync-preference.json");
    ASSERT_TRUE(program::app_setup_hook(shell_->tray(), enablement, preferences, home.path(), {})
                    .has_value());

    TrayReading reading;
    // The icon appears on the bus some time after the hook returns, so the reading is repeated
    // until a title comes back.
    ASSERT_TRUE(serve_until([&] {
        reading = read_tray();
        return !reading.title.empty();
    }));
    EXPECT_EQ(reading.title, "Kestravon：正在连接");
    EXPECT_EQ(reading.items, 1U);
    EXPECT_EQ(reading.item_label, "Kestravon：正在连接");
    EXPECT_FALSE(reading.item_enabled);

    ASSERT_TRUE(program::set_tray_status(shell_->tray(), "全部已同步").has_value());
    // Title and label are read by separate calls and may change at different moments, so the wait
    // ends when both carry the new text.
    ASSERT_TRUE(serve_until([&] {
        reading = read_tray();
        return reading.title == "Kestravon：全部已同步" && reading.item_label == reading.title;
    })) << reading.title
        << " / " << reading.item_label;
    // Changing the text must not turn the item into one that can be clicked.
    EXPECT_FALSE(reading.item_enabled);
}

TEST_F(WindowTest, ClipboardTextReadsBack) {
    EXPECT_EQ(page_call(view(), "plugin:clipboard-manager|write_text", {{"text", "复制的提示词"}}),
              (nlohmann::json{{"value", nullptr}}));
    // Serves the loop itself while it waits for the text, and returns a copy that this test has to
    // free.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "复制的提示词");
    g_free(text);
}

// Returns the whole record and not just the new lines. The handler that writes it is a separate
// process, hence the wait; on a timeout the lines found so far come back, so callers check the
// size before using them.
std::vector<std::string> opened_after(std::size_t count) {
    std::vector<std::string> lines;
    serve_until([&] {
        lines = record_lines("opened.txt");
        return lines.size() >= count;
    });
    return lines;
}

// A click of the primary button at the centre of the page's element `id`, as the display would
// deliver it, with `state` (modifier keys) held.
void click_element(WebKitWebView* view, const std::string& id, guint state) {
    // getBoundingClientRect counts from the top left of the viewport, as the event's coordinates
    // do within the view's window. For example, a box at x 10 with width 200 is clicked at 110.
    const auto centre = run_in_page(view, "const r = document.getElementById('" + id +
                                              "').getBoundingClientRect(); return [r.x + r.width "
                                              "/ 2, r.y + r.height / 2];");
    ASSERT_TRUE(centre.has_value());
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // gdk_event_free drops a reference to the event's window, so the event needs one of its
        // own.
        event->button.window = GDK_WINDOW(g_object_ref(window));
        event->button.send_event = TRUE;
        event->button.time = GDK_CURRENT_TIME;
        event->button.x = (*centre)[0].get<double>();
        event->button.y = (*centre)[1].get<double>();
        // An event's state describes the moment just before it. The press therefore shows no
        // button, while the release shows the primary button still down.
        event->button.state = state | (type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0);
        event->button.button = 1;
        gdk_event_set_device(event, gdk_seat_get_pointer(seat));
        // Hands the event straight to GTK's dispatcher, so it is handled within this call and
        // needs no trip through the display server.
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
}

TEST_F(WindowTest, OpenUrlAndLinkClicksReachTheDefaultHandlerOnlyInsideTheScope) {
    // The record is shared by the tests of the session, so new entries are counted from here.
    const std::size_t before = record_lines("opened.txt").size();
    EXPECT_EQ(page_call(view(), "plugin:opener|open_url", {{"url", "https://example.com/x"}}),
              (nlohmann::json{{"error", "Not allowed to open url https://example.com/x"},
                              {"isError", true}}));
    EXPECT_EQ(
        page_call(view(), "plugin:opener|open_url", {{"url", "https://github.com/login/device"}}),
        (nlohmann::json{{"value", nullptr}}));
    // Link clicks: a new-window link, a Control-click, an address outside the scope and a plain
    // click that stays in the page.
    run_in_page(view(), R"(
        const link = (id, href, target) => {
            const a = document.createElement('a');
            a.id = id;
            a.href = href;
            if (target) a.target = target;
            a.textContent = href;
            a.style.cssText = 'position:fixed;left:10px;top:' + (20 + 40 * document.links.length) +
                'px;z-index:1000;background:white;font-size:20px';
            document.body.append(a);
        };
        link('blank', 'https://github.com/team/plans', '_blank');
        link('outside', 'https://example.com/elsewhere', '_blank');
        link('control', 'https://github.com/apps/kestravon-sync/installations/new');
        link('alt', 'https://github.com/login/device', '_blank');
        return null;)");
    click_element(view(), "blank", 0);
    click_element(view(), "outside", 0);
    // The address lies inside the scope, yet this click is expected to open nothing: the one
    // login/device entry in the list below comes from the open_url call.
    click_element(view(), "alt", GDK_MOD1_MASK);
    click_element(view(), "control", GDK_CONTROL_MASK);
    // Three openings are expected: open_url, the new-window link and the Control-click. With 4
    // lines recorded before, the wait ends at 7. The exact comparison that follows also fails if
    // the outside or the Alt link slipped in among them.
    const std::vector<std::string> opened = opened_after(before + 3);
    ASSERT_EQ(opened.size(), before + 3);
    EXPECT_EQ(std::vector<std::string>(opened.begin() + static_cast<long>(before), opened.end()),
              (std::vector<std::string>{
                  "https://github.com/login/device", "https://github.com/team/plans",
                  "https://github.com/apps/kestravon-sync/installations/new"}));
    // The Control-click opened its address elsewhere and did not navigate the view, although that
    // link has no target.
    EXPECT_EQ(webkit_web_view_get_uri(view()), std::string("kestravon://localhost/index.html"));
}

TEST_F(WindowTest, RevealAsksTheFileManagerElseOpensTheFolder) {
    const testing::TempDir dir;
    const fs::path file = dir.path() / "报告 1.txt";
    std::ofstream(file) << "x";
    ASSERT_TRUE(shell_->revealer().reveal(file).has_value());
    // Read without waiting, so the test relies on the file manager having recorded the request by
    // the time reveal returns.
    const auto shown = record_lines("file-manager.jsonl");
    ASSERT_FALSE(shown.empty());
    {
        // The name holds a space and non-ASCII letters, which a URI has to escape. GIO builds the
        // expected text, so the escaping need not be spelled out here.
        GFile* g = g_file_new_for_path(file.c_str());
        gchar* uri = g_file_get_uri(g);
        EXPECT_EQ(nlohmann::json::parse(shown.back()),
                  (nlohmann::json{{"uris", {std::string(uri)}}}));
        g_free(uri);
        g_object_unref(g);
    }

    // The mere presence of this file makes the session's file manager refuse; it is removed right
    // after the call, so that later requests are served normally.
    std::ofstream(records() / "file-manager-refuse") << "";
    const std::size_t before = record_lines("opened.txt").size();
    ASSERT_TRUE(shell_->revealer().reveal(file).has_value());
    fs::remove(records() / "file-manager-refuse");
    // The fallback opens the folder and not the file, and adds a single line to the record.
    const auto opened = opened_after(before + 1);
    ASSERT_EQ(opened.size(), before + 1);
    GFile* folder = g_file_new_for_path(dir.path().c_str());
    gchar* folder_uri = g_file_get_uri(folder);
    // GIO hands the handler's %u a local path when it can.
    EXPECT_TRUE(opened.back() == folder_uri || opened.back() == dir.path().string())
        << opened.back();
    g_free(folder_uri);
    g_object_unref(folder);
}

TEST_F(WindowTest, ThePickerAsksThePortalWithItsTitleAndItsAnswerBecomesACandidate) {
    const testing::TempDir dir;
    const fs::path chosen = dir.path() / "项目资料";
    fs::create_directory(chosen);
    // The answer has to be in place before the picker asks. The temporary stream closes at the end
    // of the statement, which writes the text out in time.
    std::ofstream(records() / "portal-answer") << chosen.string();
    auto picked = shell_->folder_picker().pick_folder("选择项目资料目录");
    // The result has two layers: the outer one says whether the dialog worked, the inner one
    // whether a folder was chosen. A cancel, tried further down, is a success with no folder.
    ASSERT_TRUE(picked.has_value());
    ASSERT_TRUE(picked->has_value());
    EXPECT_EQ(**picked, chosen);
    auto asked = nlohmann::json::parse(record_lines("portal.jsonl").back());
    EXPECT_EQ(asked["title"], "选择项目资料目录");
    EXPECT_EQ(asked["options"]["directory"], true);

    const fs::path data_root = dir.path() / "data";
    fs::create_directory(data_root);
    const auto candidate = store::inspect_sync_root(**picked, data_root);
    ASSERT_TRUE(candidate.has_value());
    // The candidate holds the resolved path, so the expected value is resolved as well in case the
    // temporary folder is reached through a link.
    EXPECT_EQ(candidate->path, fs::canonical(chosen));
    EXPECT_TRUE(candidate->empty);

    // No title, and the user cancels.
    std::ofstream(records() / "portal-answer") << "cancel";
    picked = shell_->folder_picker().pick_folder(std::nullopt);
    ASSERT_TRUE(picked.has_value());
    EXPECT_FALSE(picked->has_value());
    // The last line of the record is this latest request; a missing title reaches the portal as an
    // empty string.
    asked = nlohmann::json::parse(record_lines("portal.jsonl").back());
    EXPECT_EQ(asked["title"], "");
}

// The program forbids core dumps at its start, which leaves it not dumpable; the portal, which
// identifies its caller by opening the caller's /proc/<pid>/root, must serve it all the same,
// and the process is not dumpable again once the dialog has answered, whatever the answer.
TEST_F(WindowTest, AProgramThatForbidsCoreDumpsStillGetsItsFolderAndStaysGuarded) {
    rlimit core_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core_limit), 0);
    // Built before core dumps are forbidden, so its destructor restores the limit and the dumpable
    // flag on each way out, including an assertion that ends the test early. Both settings belong
    // to the process and would otherwise carry over into later tests.
    struct Unguard {
        rlimit limit;
        ~Unguard() {
            ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
            ::setrlimit(RLIMIT_CORE, &limit);
        }
    } unguard{core_limit};
    ASSERT_TRUE(support::forbid_core_dumps().has_value());

    const testing::TempDir dir;
    const fs::path chosen = dir.path() / "项目知识";
    fs::create_directory(chosen);
    const std::size_t asked_before = record_lines("portal.jsonl").size();
    std::ofstream(records() / "portal-answer") << chosen.string();
    auto picked = shell_->folder_picker().pick_folder("选择项目知识目录");
    // Checked before the answer itself, so a refusal by the portal is reported as such and not
    // just as a missing folder.
    EXPECT_TRUE(record_lines("portal-refused.jsonl").empty());
    ASSERT_TRUE(picked.has_value());
    ASSERT_TRUE(picked->has_value());
    EXPECT_EQ(**picked, chosen);
    // 0 means not dumpable: the guard is back in force as soon as the picker has returned.
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);

    std::ofstream(records() / "portal-answer") << "cancel";
    picked = shell_->folder_picker().pick_folder(std::nullopt);
    ASSERT_TRUE(picked.has_value());
    EXPECT_FALSE(picked->has_value());
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    // Two more requests, the choice and the cancel, show that both dialogs really reached the
    // portal.
    EXPECT_EQ(record_lines("portal.jsonl").size(), asked_before + 2);
    EXPECT_TRUE(record_lines("portal-refused.jsonl").empty());
}

}  // namespace
}  // namespace kestravon::window
