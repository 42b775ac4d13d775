// Start-up without a window: the program's steps against a host that records what it is asked.
#include "kestravon/program/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kestravon/data_root/data_root.h"
#include "kestravon/program/instance_lock.h"
#include "kestravon/program/setup_hook.h"
#include "kestravon/runtime/main_loop.h"
#include "kestravon/testing/fake_facilities.h"
#include "kestravon/testing/scoped_env.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::program {
namespace {

namespace fs = std::filesystem;
using bridge::Answer;
using bridge::BridgeAnswer;
using bridge::CommandCall;
using shell::ShellSettings;

class RecordingHost final : public ShellHost {
  public:
    // The first entry of a start that gets past the data root: run_program asks for the main
    // thread while making the application, before run_application does any of its work.
    std::shared_ptr<runtime::MainThread> main_thread() override {
        steps.emplace_back("main thread");
        return loop;
    }
    // The pointers lead into this host, so the host has to outlive the use of the application they
    // are installed in. `updater` keeps its null default, which tells the commands that no
    // self-update is offered.
    HostFacilities make_facilities(runtime::Application&, const ShellSettings&,
                                   const fs::path&) override {
        steps.emplace_back("facilities");
        return HostFacilities{.desktop = runtime::Facilities{.clipboard = &clipboard,
                                                             .folder_picker = &picker,
                                                             .opener = &opener,
                                                             .revealer = &revealer,
                                                             .tray = &tray,
                                                             .restarter = &restarter}};
    }
    // Answers 0 at once instead of running a shell. `startup` and the context end with the call,
    // so the dispatcher and the hook are moved into the host and the version is copied; the tests
    // use them after run_program has returned.
    int run(const shell::ShellContext& context, ShellStartup startup) override {
        steps.emplace_back("run");
        version = context.config.version;
        dispatcher = std::move(startup.dispatcher);
        hook = std::move(startup.setup_hook);
        application_id = startup.application_id;
        return 0;
    }
    // The id goes into the entry itself, so comparing `steps` checks both that the call was made
    // and which program it was meant for.
    bool present_running_instance(const std::string& id) override {
        steps.emplace_back("present " + id);
        return answer_present;
    }

    std::shared_ptr<runtime::QueuedMainLoop> loop = std::make_shared<runtime::QueuedMainLoop>();
    testing::FakeClipboard clipboard;
    testing::FakeFolderPicker picker;
    testing::FakeOpener opener;
    testing::FakeRevealer revealer;
    testing::FakeTray tray;
    testing::FakeRestarter restarter;
    std::vector<std::string> steps;
    std::string version;
    bridge::CommandDispatcher dispatcher;
    std::function<std::expected<void, std::string>()> hook;
    std::string application_id;
    // With true, run_program answers 0 for a held data root; with false it prints the failure and
    // answers 101.
    bool answer_present = true;
};

// The production settings with a made-up client id. A client id must be present for start-up to
// get past the SetupRuntime: with an empty one it ends with github_not_configured.
ShellSettings settings_with_client() {
    ShellSettings settings = ShellSettings::production();
    settings.github.oauth_client_id = "Iv1.test-client";
    return settings;
}

// Lists files and folders alike at every depth. The iterator's order is unspecified, so a caller
// that compares the list with another sorts both.
std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        found.push_back(entry.path());
    }
    return found;
}

// The data root is resolved before the application is made, so here not even "main thread" is
// recorded.
TEST(Program, WithoutHomeStartUpEndsBeforeAnythingIsMade) {
    const testing::TempDir home;
    const fs::path before = fs::current_path();
    // With the temporary folder as the working directory, a data root made under a relative path
    // would land there and show up in the last check.
    fs::current_path(home.path());
    RecordingHost host;
    int status = 0;
    ::testing::internal::CaptureStderr();
    {
        // HOME is unset only around the run and is put back at the end of this block.
        const testing::ScopedEnv no_home("HOME", std::nullopt);
        status = run_program(host, settings_with_client());
    }
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // The working directory goes back before the temporary folder is removed; otherwise the
    // process would be left in a folder that no longer exists, and later current_path calls would
    // fail.
    fs::current_path(before);
    EXPECT_EQ(status, 101);
    EXPECT_EQ(printed, "resolve Kestravon application data: HOME is unavailable\n");
    EXPECT_TRUE(host.steps.empty());
    EXPECT_TRUE(entries(home.path()).empty());
}

// The SetupRuntime comes after the application but before the instance lock. So "main thread" is
// recorded, while the home stays empty: it is acquiring the lock that creates the data root.
TEST(Program, AConnectorThatCannotBeBuiltEndsStartUpBeforeAnyFacility) {
    const testing::TempDir home;
    const testing::ScopedEnv set_home("HOME", home.path().string());
    RecordingHost host;
    ShellSettings settings = ShellSettings::production();
    settings.github.oauth_client_id.clear();
    ::testing::internal::CaptureStderr();
    const int status = run_program(host, settings);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 101);
    EXPECT_EQ(printed, "configure GitHub account connection: github_not_configured\n");
    EXPECT_EQ(host.steps, (std::vector<std::string>{"main thread"}));
    EXPECT_TRUE(entries(home.path()).empty());
}

// Follows a full start and then uses what the host was handed. By then run_program has stopped the
// application, so the later calls must get by without its background work; the missing preference
// file sees to that.
TEST(Program, StartUpHandsTheShellTheDispatcherAndTheHook) {
    const testing::TempDir home;
    const testing::ScopedEnv set_home("HOME", home.path().string());
    RecordingHost host;
    ASSERT_EQ(run_program(host, settings_with_client()), 0);
    EXPECT_EQ(host.steps, (std::vector<std::string>{"main thread", "facilities", "run"}));
    EXPECT_EQ(host.version, "0.3.30");
    // Nothing but the data root's instance lock is written before the shell runs.
    const fs::path data_root = data_root::data_root_for_home(home.path().string());
    // Collects the lock file and each folder above it, up to but not including the home. For a
    // data root at home/x/y that gives home/x/y/desktop.lock, home/x/y and home/x. The lock file
    // is expected although the run is over, since releasing the lock does not delete the file.
    std::vector<fs::path> made;
    for (fs::path p = data_root / kInstanceLockFile; p != home.path(); p = p.parent_path()) {
        made.push_back(p);
    }
    std::vector<fs::path> found = entries(home.path());
    std::sort(found.begin(), found.end());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(found, made);
    EXPECT_EQ(host.application_id, application_id_for(data_root));

    ASSERT_TRUE(host.dispatcher);
    std::vector<BridgeAnswer> answers;
    // The answer is expected by the time the dispatcher returns, as nothing here waits for it. The
    // count of one also catches a command that answers twice. No preference is stored, so the
    // value is false.
    const bool handled = host.dispatcher(
        CommandCall{"automatic_sync_preference", nlohmann::json::object(),
                    Answer([&](BridgeAnswer answer) { answers.push_back(std::move(answer)); })});
    EXPECT_TRUE(handled);
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_EQ(answers[0], BridgeAnswer(nlohmann::json(false)));

    // The hook shows the installed tray.
    ASSERT_TRUE(host.hook);
    // With no stored preference, app_setup_hook returns right after creating the icon and spawns
    // nothing on the stopped application.
    ASSERT_TRUE(host.hook());
    EXPECT_EQ(host.tray.texts.at(std::string(kTrayId)), std::string(kTrayConnectingText));
}

// A second program on a data root that one already holds (another desktop program, or the
// command driver) asks it to bring its window forward and ends, having started nothing.
TEST(Program, ASecondStartOnAHeldDataRootPresentsTheFirstAndEnds) {
    const testing::TempDir home;
    const testing::ScopedEnv set_home("HOME", home.path().string());
    const fs::path data_root = data_root::data_root_for_home(home.path().string());
    const std::string id = application_id_for(data_root);
    {
        // Held by the test itself: run_program opens the lock file anew, and that second open
        // counts as another holder even within one process.
        auto first = InstanceLock::acquire(data_root);
        ASSERT_TRUE(first);

        RecordingHost presented;
        EXPECT_EQ(run_program(presented, settings_with_client()), 0);
        // Neither "facilities" nor "run" appears, because the lock is taken before the host is
        // asked for either.
        EXPECT_EQ(presented.steps, (std::vector<std::string>{"main thread", "present " + id}));

        RecordingHost unanswered;
        // The same path, but the holder cannot be asked, so start-up reports the held data root as
        // a fatal failure.
        unanswered.answer_present = false;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(run_program(unanswered, settings_with_client()), 101);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "start Kestravon: another Kestravon program is running on " + data_root.string() +
                      "\n");
        EXPECT_EQ(unanswered.steps, (std::vector<std::string>{"main thread", "present " + id}));
    }
    // Once the first has ended, a start runs as usual.
    RecordingHost later;
    EXPECT_EQ(run_program(later, settings_with_client()), 0);
    EXPECT_EQ(later.steps, (std::vector<std::string>{"main thread", "facilities", "run"}));
}

// Both locks are taken in one process, which is enough for a conflict. `held` must stay in scope
// until the second attempt has been refused.
TEST(InstanceLockTest, OneHolderPerDataRootAndIdsDifferByRoot) {
    const testing::TempDir scratch;
    const fs::path root = scratch / "a" / "Kestravon";
    auto held = InstanceLock::acquire(root);
    ASSERT_TRUE(held);
    // Neither "a" nor "Kestravon" existed, so acquire made them; the data root itself must carry
    // mode 0700.
    EXPECT_EQ((fs::status(root).permissions() & fs::perms::all), fs::perms::owner_all);
    auto again = InstanceLock::acquire(root);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, InstanceLockErrorKind::HeldElsewhere);
    // Another root has its own lock file, so `held` does not stand in the way. This lock is a
    // temporary and is released at the end of the statement.
    EXPECT_TRUE(InstanceLock::acquire(scratch / "b" / "Kestravon"));

    // A link in the lock file's place is never followed.
    const fs::path linked = scratch / "c";
    fs::create_directories(linked);
    // The link's target does not exist. An open that followed the link would create it, which the
    // check for "elsewhere" below would show.
    fs::create_symlink(scratch / "elsewhere", linked / kInstanceLockFile);
    auto refused = InstanceLock::acquire(linked);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, InstanceLockErrorKind::Unavailable);
    EXPECT_FALSE(fs::exists(scratch / "elsewhere"));

    const std::string id = application_id_for(root);
    // The prefix has 23 characters, so the id has 55. The "i" before the digest matters: an
    // element of a session bus name may not start with a digit, and a hexadecimal digest can.
    EXPECT_EQ(id.size(), std::string("org.kestravon.Desktop.i").size() + 32);
    EXPECT_TRUE(id.starts_with("org.kestravon.Desktop.i"));
    // Also shows that a real digest was made, since the fixed fallback of zeros would give both
    // roots the same id.
    EXPECT_NE(id, application_id_for(scratch / "b" / "Kestravon"));
    EXPECT_EQ(id, application_id_for(root));
}

}  // namespace
}  // namespace kestravon::program
