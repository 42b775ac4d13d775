// Start-up without a window: the program's steps against a host that records what it is asked.
#include "kestravon/shell/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestravon/runtime/main_loop.h"
#include "kestravon/shell/setup_hook.h"
#include "kestravon/testing/fake_facilities.h"
#include "kestravon/testing/scoped_env.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::shell {
namespace {

namespace fs = std::filesystem;

// Stands in for the real shell. Each override logs its step, so the order of calls can be compared
// as a plain list. No loop is started: the run step returns 0 at once, and the tests then use what
// it was given.
class RecordingHost final : public ShellHost {
  public:
    std::shared_ptr<runtime::MainThread> main_thread() override {
        steps.emplace_back("main thread");
        return loop;
    }
    void install_facilities(runtime::Application& app, const ShellSettings&) override {
        steps.emplace_back("facilities");
        // The application receives pointers to this host's own fakes, so the host has to outlive
        // any use of the dispatcher or the hook. It also lets a test read from the fake tray what
        // the program wrote to it.
        app.install_facilities(runtime::Facilities{.clipboard = &clipboard,
                                                   .folder_picker = &picker,
                                                   .opener = &opener,
                                                   .revealer = &revealer,
                                                   .tray = &tray,
                                                   .restarter = &restarter});
    }
    int run(const ShellContext& context, ShellStartup startup) override {
        steps.emplace_back("run");
        version = context.config.version;
        // The start-up argument ends with this call, so both callables are moved into the host to
        // stay usable after the program has returned.
        dispatcher = std::move(startup.dispatcher);
        hook = std::move(startup.setup_hook);
        return 0;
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
    CommandDispatcher dispatcher;
    std::function<std::expected<void, std::string>()> hook;
};

// The client id is set because start-up stops with github_not_configured when it is empty, as the
// connector test below shows.
ShellSettings settings_with_client() {
    ShellSettings settings = ShellSettings::production();
    settings.github.oauth_client_id = "Iv1.test-client";
    return settings;
}

// Folders are listed as well as files, so an empty result means that not even an empty directory
// was created.
std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        found.push_back(entry.path());
    }
    return found;
}

TEST(Program, WithoutHomeStartUpEndsBeforeAnythingIsMade) {
    const testing::TempDir home;
    const fs::path before = fs::current_path();
    // Working inside the temporary folder brings files created under a relative path into the
    // listing below. The old directory is restored before the checks, while the temporary folder
    // still exists.
    fs::current_path(home.path());
    RecordingHost host;
    int status = 0;
    ::testing::internal::CaptureStderr();
    {
        // The inner block limits the missing HOME to the run itself.
        const testing::ScopedEnv no_home("HOME", std::nullopt);
        status = run_program(host, settings_with_client());
    }
    const std::string printed = ::testing::internal::GetCapturedStderr();
    fs::current_path(before);
    EXPECT_EQ(status, 101);
    EXPECT_EQ(printed, "resolve Kestravon application data: HOME is unavailable\n");
    // An empty list shows that the data folder is resolved before the host is asked for its main
    // thread.
    EXPECT_TRUE(host.steps.empty());
    EXPECT_TRUE(entries(home.path()).empty());
}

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
    // This fixes the place of the connector in the sequence: after the main thread is obtained and
    // before facilities are installed. A failure there leaves the home folder empty too.
    EXPECT_EQ(host.steps, (std::vector<std::string>{"main thread"}));
    EXPECT_TRUE(entries(home.path()).empty());
}

TEST(Program, StartUpHandsTheShellTheDispatcherAndTheHook) {
    const testing::TempDir home;
    const testing::ScopedEnv set_home("HOME", home.path().string());
    RecordingHost host;
    ASSERT_EQ(run_program(host, settings_with_client()), 0);
    EXPECT_EQ(host.steps, (std::vector<std::string>{"main thread", "facilities", "run"}));
    EXPECT_EQ(host.version, "0.3.30");
    // Nothing is written before the shell runs.
    EXPECT_TRUE(entries(home.path()).empty());

    ASSERT_TRUE(host.dispatcher);
    std::vector<BridgeAnswer> answers;
    // The answer comes through a callback that writes to a local vector. The test never runs the
    // queued loop, so this command has to answer without it, and exactly once.
    const bool handled = host.dispatcher(
        CommandCall{"automatic_sync_preference", nlohmann::json::object(),
                    Answer([&](BridgeAnswer answer) { answers.push_back(std::move(answer)); })});
    EXPECT_TRUE(handled);
    ASSERT_EQ(answers.size(), 1U);
    // In a fresh home with no stored preference the answer is a JSON false, not null or an error.
    EXPECT_EQ(answers[0], BridgeAnswer(nlohmann::json(false)));

    // The hook shows the installed tray.
    ASSERT_TRUE(host.hook);
    // The hook returns an expected value, so this asserts its success; the line above asserts
    // merely that a hook was handed over.
    ASSERT_TRUE(host.hook());
    EXPECT_EQ(host.tray.texts.at(std::string(kTrayId)), std::string(kTrayConnectingText));
}

}  // namespace
}  // namespace kestravon::shell
