// The command surface in-process: the application with a queued main loop and recording
// facilities, the real setup runtime over a private HOME and a fake keychain. No call here
// reaches a network: GitHub's addresses point at a closed loopback port.
#include "kestravon/commands/command_dispatcher.h"

#include "kestravon/bridge/arguments.h"

#include "command_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <new>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "kestravon/data_root/data_root.h"
#include "kestravon/github_account/keychain_store.h"
#include "kestravon/runtime/main_loop.h"
#include "kestravon/setup/setup_runtime.h"
#include "kestravon/sync/sync_state.h"
#include "kestravon/sync_preference/sync_preference.h"
#include "kestravon/testing/command_surface.h"
#include "kestravon/testing/fake_facilities.h"
#include "kestravon/testing/fake_keychain.h"
#include "kestravon/testing/scoped_env.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bridge::Answer;
using bridge::BridgeAnswer;
using bridge::CommandCall;
using Json = nlohmann::json;

// A picker whose user first does something else in the window (the page calls again while the
// dialog is open), then cancels.
class BusyPicker final : public platform::FolderPicker {
  public:
    // Runs the test's callback inside the call, so whatever it dispatches arrives nested in the
    // command that opened the picker, on the same thread. The empty optional inside a successful
    // result stands for a cancelled dialog, as opposed to a platform failure.
    platform::PlatformResult<std::optional<fs::path>> pick_folder(
        std::optional<std::string>) override {
        // Calling an empty std::function throws std::bad_function_call, so a picker without a
        // callback skips straight to the cancel.
        if (while_open) {
            while_open();
        }
        return std::optional<fs::path>();
    }
    std::function<void()> while_open;
};

// What one dispatch showed: whether the dispatcher took the name, whether the answer was there
// when it returned, and the answer with the thread that gave it. The future is shared because
// tests wait on it, read the answer and later read the thread id, and a plain future gives its
// value once.
struct Outcome {
    bool handled = false;
    bool answered_at_once = false;
    std::shared_future<std::pair<BridgeAnswer, std::thread::id>> answer;
};

// Builds the application and its dispatcher for each test. dispatch() makes the raw call, answer()
// waits for it while serving the main loop, and call() joins the two and checks any failure code
// against the command table. Tests that need other facilities or another context replace them on
// app_ or dispatcher_ first.
class DispatcherTest : public ::testing::Test {
  protected:
    DispatcherTest() {
        EXPECT_TRUE(context_);
        app_ = context_->app;
        app_->install_facilities(runtime::Facilities{.clipboard = &clipboard_,
                                                     .folder_picker = &picker_,
                                                     .opener = &opener_,
                                                     .revealer = &revealer_,
                                                     .tray = &tray_,
                                                     .restarter = &restarter_,
                                                     .mounts = &mounts_});
        dispatcher_ = command_dispatcher(*context_);
    }

    // Takes the path from dir_ and not from the environment, so it stays the same when a test
    // changes HOME. The context is built over this same path, which lets tests plant files where
    // the commands read them.
    [[nodiscard]] fs::path data_root() const {
        return data_root::data_root_for_home((dir_.path() / "home").string());
    }

    // The promise is held by a shared pointer because the answer may come after this function has
    // returned, from another thread. The thread id is taken inside the callback, so it names the
    // thread that answered and not the one that asked.
    Outcome dispatch(std::string name, Json args = Json::object()) {
        auto promise = std::make_shared<std::promise<std::pair<BridgeAnswer, std::thread::id>>>();
        Outcome outcome;
        outcome.answer = promise->get_future().share();
        outcome.handled = dispatcher_(
            CommandCall{std::move(name), std::move(args), Answer([promise](BridgeAnswer answer) {
                            promise->set_value({std::move(answer), std::this_thread::get_id()});
                        })});
        // Read while the local promise is still alive. For a name the dispatcher refuses, the last
        // owner going away would store a broken_promise error and make the future ready, which
        // would look like an answer.
        outcome.answered_at_once = outcome.answer.wait_for(0s) == std::future_status::ready;
        return outcome;
    }

    // The answer, serving the main loop while it is awaited.
    BridgeAnswer answer(const Outcome& outcome) {
        // Some commands need the main loop before they can answer, such as choose_sync_folder,
        // which shows its picker there. Blocking on the future from this thread would leave that
        // work unserved, so the loop runs until the answer is ready or 30 seconds have passed.
        const bool arrived = loop_->run_until(
            [&] { return outcome.answer.wait_for(0s) == std::future_status::ready; }, 30s);
        // Returning an error here keeps the test from blocking in get() on an answer that did not
        // arrive in time.
        if (!arrived) {
            ADD_FAILURE() << "no answer";
            return std::unexpected(std::string("no answer"));
        }
        return outcome.answer.get().first;
    }

    // The answer; a failure other than an argument's refusal must be one of the codes the
    // command's row tells the page it answers.
    BridgeAnswer call(std::string name, Json args = Json::object()) {
        // The name is copied into dispatch, not moved, because the check below still needs it to
        // find the row.
        const Outcome outcome = dispatch(name, std::move(args));
        EXPECT_TRUE(outcome.handled);
        BridgeAnswer answered = answer(outcome);
        // Decoding failures carry the command, key and reason in their text, so they cannot be in
        // a row's fixed list; the prefix sets them apart from the codes.
        if (!answered && !answered.error().starts_with("invalid args ")) {
            EXPECT_TRUE(listed_code(name, answered.error()))
                << name << " answered " << answered.error() << ", which its row does not list";
        }
        return answered;
    }

    // A command without a row gives false as well, so a failure under an unknown name also fails
    // the test.
    static bool listed_code(std::string_view command, std::string_view code) {
        for (const detail::Command& row : detail::commands()) {
            if (row.name == command) {
                return std::ranges::find(row.codes, code) != row.codes.end();
            }
        }
        return false;
    }

    // The order of these members matters, since they are initialised from top to bottom: the
    // folder must exist before HOME is pointed into it, and HOME, the loop and the folder must be
    // in place before context_ is built from them.
    testing::TempDir dir_;
    testing::ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
    std::shared_ptr<runtime::QueuedMainLoop> loop_ = std::make_shared<runtime::QueuedMainLoop>();
    // Both the main loop and the data root are passed in, so the tests decide when main-thread
    // work is served and which folder is read. The keychain is a fake, which keeps the credentials
    // of the machine's user out of reach.
    std::optional<CommandContext> context_ = testing::command_context(
        runtime::ApplicationParts{.main_thread = loop_, .executor_threads = 2},
        testing::unreachable_github(),
        std::make_shared<github_account::PlatformGitHubCredentialStore>(
            std::make_shared<testing::FakeKeychain>()),
        data_root());
    std::shared_ptr<runtime::Application> app_;
    testing::FakeClipboard clipboard_;
    testing::FakeFolderPicker picker_;
    testing::FakeOpener opener_;
    testing::FakeRevealer revealer_;
    testing::FakeTray tray_;
    testing::FakeRestarter restarter_;
    testing::FakeMountTable mounts_;
    bridge::CommandDispatcher dispatcher_;
};

// The surrounding text comes from the bridge's own function, so the cases below spell out just the
// command, the key and the reason.
std::string invalid(std::string_view command, std::string_view key, std::string_view reason) {
    return bridge::invalid_args_text(command, key, reason);
}

// For select_project and workspaceId the reason reads "command select_project missing required key
// workspaceId", which invalid() then wraps with the same command and key.
std::string missing(std::string_view command, std::string_view key) {
    return invalid(command, key,
                   "command " + std::string(command) + " missing required key " + std::string(key));
}

// A body that ends in an exception still answers, with its own command's code for an internal
// failure, on whichever thread it runs; the dispatcher and the application go on.
TEST_F(DispatcherTest, EveryCommandAnswersItsOwnCodeWhenItsBodyThrows) {
    // Atomic because the hook below reads it on executor threads as well as on this one, while the
    // test clears it here.
    std::atomic<bool> throwing{true};
    dispatcher_ = command_dispatcher(*context_, [&throwing](std::string_view command) {
        if (!throwing) {
            return;
        }
        // Two kinds of exception are tried: a std::runtime_error for the names that begin with
        // open_, and std::bad_alloc for the rest. The answer must be the row's code in both cases,
        // with nothing of the exception's text.
        if (command.starts_with("open_")) {
            throw std::runtime_error("a library's own throw");
        }
        throw std::bad_alloc();
    });
    for (const CommandEntry& entry : command_table()) {
        SCOPED_TRACE(entry.name);
        // No arguments are given, yet commands with required keys must answer their internal
        // failure too. The hook therefore has to run before decoding could refuse the call for a
        // missing key.
        EXPECT_EQ(call(std::string(entry.name)),
                  BridgeAnswer(std::unexpected(std::string(entry.failure))));
    }
    // The same dispatcher is used again with the hook quiet. The first call below is answered on
    // the main thread and the second on a worker, so both are shown to have outlived the
    // exceptions.
    throwing = false;
    EXPECT_EQ(call("automatic_sync_preference"), BridgeAnswer(Json(false)));
    EXPECT_EQ(
        call("enable_development_credential_mode"),
        BridgeAnswer(std::unexpected(std::string("development_credential_mode_unavailable"))));
}

// Each near miss differs from a real name by case, surrounding whitespace, a lost letter or a
// trailing newline, so trimming, case folding or prefix matching would fail here. A refused name
// must also leave the answer uncalled. The last line is the counterpart: a real name is taken even
// when its arguments are incomplete.
TEST_F(DispatcherTest, NamesMatchWholeAndExactly) {
    for (const char* name : {"Setup_status", "SETUP_STATUS", "setup_status ", " setup_status",
                             "setup_statu", "setup_status\n", "", "plugin:app|version"}) {
        SCOPED_TRACE(name);
        const Outcome outcome = dispatch(name);
        EXPECT_FALSE(outcome.handled);
        EXPECT_FALSE(outcome.answered_at_once);
    }
    EXPECT_TRUE(dispatch("rebind_existing_project", {{"workspaceId", "p"}}).handled);
}

TEST_F(DispatcherTest, EachCommandRunsOnItsThread) {
    // The expected main-thread commands, written out by hand and compared with the table in both
    // directions for each row. A command moved to or from the main thread has to be changed here
    // as well.
    const std::set<std::string_view> on_main = {"open_configured_repository",
                                                "open_configured_mapping",
                                                "open_linked_source",
                                                "choose_linked_source_folder",
                                                "open_staged_incoming",
                                                "project_documents",
                                                "open_cloud_file",
                                                "open_local_cloud_file",
                                                "reveal_sync_issue_file",
                                                "set_tray_status",
                                                "automatic_sync_preference"};
    std::set<std::string_view> names;
    for (const CommandEntry& entry : command_table()) {
        SCOPED_TRACE(std::string(entry.name));
        names.insert(entry.name);
        EXPECT_EQ(entry.thread == CommandThread::Main, on_main.contains(entry.name));
        if (entry.name == "install_available_update") {
            continue;  // without an updater it answers like update_status, below
        }
        // Without arguments every command answers something: a decoding failure or its body's.
        const Outcome outcome = dispatch(std::string(entry.name));
        ASSERT_TRUE(outcome.handled);
        // A main-thread command must answer before dispatch returns, without the loop being
        // served, and on the calling thread. The others need answer() to wait for them, and its
        // result is dropped because just the thread id matters here.
        if (entry.thread == CommandThread::Main) {
            ASSERT_TRUE(outcome.answered_at_once);
            EXPECT_EQ(outcome.answer.get().second, std::this_thread::get_id());
        } else {
            answer(outcome);
            EXPECT_NE(outcome.answer.get().second, std::this_thread::get_id());
        }
    }
    // Counted on the set, so a name listed twice would leave it short. Adding or removing a
    // command means changing this number.
    EXPECT_EQ(names.size(), 42U);
    EXPECT_EQ(call("install_available_update"),
              BridgeAnswer(std::unexpected(std::string("update_check_unavailable"))));
}

// Each case stops at the first argument that fails, so the key named in the answer shows how far
// decoding got. To show that a value is accepted, a case leaves out the next key: repositoryId 42
// is proved good by the complaint about localDirectorySync.
TEST_F(DispatcherTest, ArgumentsAreDecodedInOrderWithTheDecodersReasons) {
    struct Case {
        std::string command;
        Json args;
        std::string failure;
    };
    const std::string setup = "complete_workspace_setup";
    // The integer cases sit on the edge of a signed 64-bit number: 9223372036854775807 is its
    // maximum and decoding moves on to the next key, while one more is refused as an invalid
    // value. Null is refused for select_project's workspaceId, but save_linked_source takes null
    // for workspaceId and sourceId and goes on to miss kind.
    const Case cases[] = {
        {"select_project", Json::object(), missing("select_project", "workspaceId")},
        {"select_project",
         {{"workspaceId", nullptr}},
         invalid("select_project", "workspaceId", "invalid type: null, expected a string")},
        {"select_project",
         {{"workspaceId", 7}},
         invalid("select_project", "workspaceId", "invalid type: number, expected a string")},
        {"rename_project",
         {{"workspaceId", "p"}, {"displayName", Json::array()}},
         invalid("rename_project", "displayName", "invalid type: sequence, expected a string")},
        {"set_tray_status",
         {{"label", Json::object()}},
         invalid("set_tray_status", "label", "invalid type: map, expected a string")},
        // The first argument is decoded first.
        {setup, Json::object(), missing(setup, "repositoryId")},
        {setup,
         {{"repositoryId", 1.5}},
         invalid(setup, "repositoryId", "invalid type: floating point `1.5`, expected i64")},
        {setup,
         {{"repositoryId", 9223372036854775808ULL}},
         invalid(setup, "repositoryId",
                 "invalid value: integer `9223372036854775808`, expected i64")},
        {setup,
         {{"repositoryId", "42"}},
         invalid(setup, "repositoryId", "invalid type: string, expected i64")},
        {setup, {{"repositoryId", 42}}, missing(setup, "localDirectorySync")},
        {setup, {{"repositoryId", -1}}, missing(setup, "localDirectorySync")},
        {setup, {{"repositoryId", 9223372036854775807LL}}, missing(setup, "localDirectorySync")},
        {setup,
         {{"repositoryId", 42}, {"localDirectorySync", "yes"}},
         invalid(setup, "localDirectorySync", "invalid type: string, expected a boolean")},
        {setup,
         {{"repositoryId", 42}, {"localDirectorySync", true}},
         missing(setup, "allowExistingSharedFiles")},
        {setup,
         {{"repositoryId", 42}, {"localDirectorySync", true}, {"allowExistingSharedFiles", false}},
         missing(setup, "allowExistingKnowledgeFiles")},
        {"save_linked_source",
         {{"workspaceId", 3}},
         invalid("save_linked_source", "workspaceId", "invalid type: number, expected a string")},
        {"save_linked_source",
         {{"workspaceId", nullptr}, {"sourceId", nullptr}},
         missing("save_linked_source", "kind")},
        {"save_linked_source",
         {{"kind", "website"}, {"name", "n"}, {"url", false}},
         invalid("save_linked_source", "url", "invalid type: boolean, expected a string")},
        {"cloud_file", {{"path", "a.md"}}, missing("cloud_file", "revision")},
        {"open_cloud_file", {{"revision", "r"}}, missing("open_cloud_file", "path")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        EXPECT_EQ(call(c.command, c.args), BridgeAnswer(std::unexpected(c.failure)));
    }
    // open_cloud_file and set_tray_status are among the refused calls, so empty records show that
    // neither body acted on arguments that failed to decode.
    EXPECT_TRUE(opener_.urls.empty());
    EXPECT_TRUE(tray_.texts.empty());
}

TEST_F(DispatcherTest, DecodedCallsReachTheirBodiesWhoseFailuresAreBareCodes) {
    // regex_match must cover the whole text. A decoding failure such as "invalid args ..."
    // contains spaces and cannot pass, so a match shows that the call got beyond its arguments.
    const std::regex bare_code("[a-z_]+");
    struct Case {
        std::string command;
        Json args;
    };
    const Case cases[] = {
        // Absent or null optional text: the body works on the active project (there is none).
        {"cloud_tree", Json::object()},
        {"cloud_tree", {{"workspaceId", nullptr}}},
        // Keys the command does not take are ignored.
        {"save_linked_source", {{"id", 5}, {"kind", "website"}, {"name", "n"}}},
        {"select_project", {{"workspaceId", "p"}, {"extra", true}}},
        {"complete_workspace_setup",
         {{"repositoryId", 42},
          {"localDirectorySync", false},
          {"allowExistingSharedFiles", false},
          {"allowExistingKnowledgeFiles", false}}},
        {"complete_workspace_setup",
         {{"repositoryId", -1},
          {"localDirectorySync", true},
          {"allowExistingSharedFiles", true},
          {"allowExistingKnowledgeFiles", true}}},
        {"open_configured_repository", Json::object()},
        {"daemon_sync_now", {{"workspaceId", "p"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        const BridgeAnswer answer = call(c.command, c.args);
        ASSERT_FALSE(answer);
        EXPECT_TRUE(std::regex_match(answer.error(), bare_code)) << answer.error();
    }
    // "other" is a valid string, so decoding accepts it and the refusal comes from the body as a
    // code, not as an argument failure.
    EXPECT_EQ(call("choose_sync_folder", {{"mappingKind", "other"}}),
              BridgeAnswer(std::unexpected(std::string("mapping_kind_invalid"))));
    EXPECT_EQ(
        call("enable_development_credential_mode"),
        BridgeAnswer(std::unexpected(std::string("development_credential_mode_unavailable"))));
    EXPECT_EQ(call("development_sync_now"),
              BridgeAnswer(std::unexpected(std::string("development_sync_unavailable"))));
}

TEST_F(DispatcherTest, AnswersAreTheValueNullOrTheCode) {
    const BridgeAnswer status = call("setup_status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->at("configured"), Json(false));
    EXPECT_EQ(status->at("credentialMode"), Json("system_secure_storage"));
    EXPECT_EQ(call("cancel_github_connection"), BridgeAnswer(Json(nullptr)));
    // The tray facility is installed but no tray has been created yet, so the command fails. After
    // create() the same call succeeds, and the text then shows the label with the application's
    // name put in front by the command.
    EXPECT_EQ(call("set_tray_status", {{"label", "全部已同步"}}),
              BridgeAnswer(std::unexpected(std::string("tray_unavailable"))));
    ASSERT_TRUE(tray_.create("kestravon-status", "Kestravon：正在连接"));
    EXPECT_EQ(call("set_tray_status", {{"label", "全部已同步"}}), BridgeAnswer(Json(nullptr)));
    EXPECT_EQ(tray_.texts.at("kestravon-status"), "Kestravon：全部已同步");
    EXPECT_EQ(call("choose_linked_source_folder"), BridgeAnswer(Json(nullptr)));

    // With no preference file the answer is the default, false. Once a file is there but cannot be
    // parsed, the command must fail instead of falling back to that default. The second answer
    // also shows that the file is read again on each of these calls.
    EXPECT_EQ(call("automatic_sync_preference"), BridgeAnswer(Json(false)));
    fs::create_directories(data_root());
    std::ofstream(data_root() / "sync-preference.json") << "{damaged";
    EXPECT_EQ(call("automatic_sync_preference"),
              BridgeAnswer(std::unexpected(std::string("sync_preference_unavailable"))));
}

// The data root is the one the context was built over: a HOME that changes afterwards moves
// nothing, neither what is read nor where anything is written.
TEST_F(DispatcherTest, TheCommandsKeepTheDataRootOfTheirContext) {
    // A data root that is no folder fails every reading of it.
    fs::create_directories(data_root().parent_path());
    // Whatever already stands at this path has to go first, because an output stream cannot open a
    // directory. The temporary stream closes at the end of its statement, so the file is complete
    // before the first command runs.
    fs::remove_all(data_root());
    std::ofstream(data_root()) << "not a folder";
    const fs::path elsewhere = dir_.path() / "elsewhere";
    // Set after the fixture has built its context. Had a command looked up HOME again, it would
    // miss the planted file and might create the new folder, which the last check would catch.
    const testing::ScopedEnv moved("HOME", elsewhere.string());
    EXPECT_EQ(call("setup_status"),
              BridgeAnswer(std::unexpected(std::string("setup_unavailable"))));
    EXPECT_EQ(call("daemon_status"),
              BridgeAnswer(std::unexpected(std::string("sync_configuration_invalid"))));
    EXPECT_EQ(call("project_documents"),
              BridgeAnswer(std::unexpected(std::string("setup_unavailable"))));
    EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(DispatcherTest, MainThreadCallsArrivingWhileAPickerIsOpenAreAnsweredInOrder) {
    BusyPicker picker;
    // The replacement set holds just the two facilities this test uses. The tray has not been
    // created, so that call may well answer a failure; record() notes that an answer came and
    // ignores what it was.
    app_->install_facilities(runtime::Facilities{.folder_picker = &picker, .tray = &tray_});
    std::vector<std::string> answered;
    const auto record = [&](std::string what) {
        return Answer([&answered, what](const BridgeAnswer&) { answered.push_back(what); });
    };
    // Both calls must be accepted while the dialog is open, yet neither may be answered until the
    // picker's command has given its own answer.
    picker.while_open = [&] {
        EXPECT_TRUE(dispatcher_(
            CommandCall{"automatic_sync_preference", Json::object(), record("preference")}));
        EXPECT_TRUE(dispatcher_(CommandCall{"set_tray_status", {{"label", "x"}}, record("tray")}));
        EXPECT_TRUE(answered.empty());
    };
    EXPECT_TRUE(
        dispatcher_(CommandCall{"choose_linked_source_folder", Json::object(), record("picker")}));
    // Checked without serving the main loop, so the waiting calls must have been answered before
    // the outer dispatch returned, in the order they arrived.
    EXPECT_EQ(answered, (std::vector<std::string>{"picker", "preference", "tray"}));
}

TEST_F(DispatcherTest, ChooseSyncFolderWaitsForThePickerWithoutHoldingAWorker) {
    // One executor thread: were it held by the open picker, nothing else would be answered.
    const auto app = runtime::Application::create(
        runtime::ApplicationParts{.main_thread = loop_, .executor_threads = 1});
    fs::create_directories(dir_.path() / "files");
    picker_.answers = {dir_.path() / "files"};
    app->install_facilities(runtime::Facilities{.folder_picker = &picker_});
    // A new context over the one-thread application; it borrows the fixture's setup runtime and
    // uses the same data root.
    dispatcher_ = command_dispatcher(CommandContext{
        app,
        make_sync_context(*app, context_->sync->setup,
                          sync_preference::SyncPreferenceStore::for_data_root(data_root()), {})});

    // The picker command is sent first so that it is the first to reach the single worker. If it
    // blocked there, setup_status behind it could not be answered.
    const Outcome chosen = dispatch("choose_sync_folder", {{"mappingKind", "shared_files"}});
    const Outcome status = dispatch("setup_status");
    // The main loop is not served yet: the picker has not been shown.
    ASSERT_EQ(status.answer.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(status.answer.get().first);
    EXPECT_NE(chosen.answer.wait_for(0s), std::future_status::ready);
    // Now the loop is served: the picker runs, returns the prepared folder, and the command can
    // finish.
    const BridgeAnswer folder = answer(chosen);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(picker_.titles, (std::vector<std::optional<std::string>>{"选择项目资料目录"}));
}

}  // namespace
}  // namespace kestravon::commands
