// The whole road through the command bodies, as the interface calls them, for two
// installations of one project: each signs in by the device flow and sets the project up with
// two mapped folders; the first turns automatic sync on, the second changes a file the first
// changed too, the first sees the conflict staged, previews both versions, keeps GitHub's and
// resolves, then browses the repository at the revision the resolve answered and opens the
// local copy. fakehub plays GitHub, Git and the review worker are real programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestravon/data_root/data_root.h"
#include "kestravon/project_commands/cloud_browsing.h"
#include "kestravon/project_commands/opening.h"
#include "kestravon/setup/connection.h"
#include "kestravon/setup/project_creation.h"
#include "kestravon/sync/sync_commands.h"
#include "kestravon/testing/fake_facilities.h"
#include "kestravon/testing/hub_repository.h"
#include "kestravon/testing/shell.h"
#include "setup_test_support.h"
#include "sync_cycle_test_support.h"

namespace kestravon::project_commands {
namespace {

namespace fs = std::filesystem;
using command_result::CommandResult;
using kestravon::testing::files_below;
using kestravon::testing::read_file;
using kestravon::testing::write_file;

constexpr const char* kClientId = "Iv1.kestravon-closing";
constexpr const char* kRepository = "octo/notes";
constexpr std::int64_t kRepositoryId = 11;

// One installation: its own HOME (and so data root), keychain, clock, sync state and setup
// runtime, and the desktop facilities the commands hand things to.
struct Device {
    fs::path home;
    fs::path files;
    fs::path knowledge;
    std::shared_ptr<support::ManualClock> clock;
    std::shared_ptr<sync::SyncContext> context;
    kestravon::testing::FakeFolderPicker picker;
    setup::AwaitedPicker awaited_picker{picker};
    kestravon::testing::FakeMountTable mounts;
    kestravon::testing::FakeOpener opener;
    kestravon::testing::FakeRevealer revealer;
    std::string workspace_id;

    [[nodiscard]] setup::SetupRuntime& runtime() const { return *context->setup; }
};

class ClosingScenarioTest : public ::testing::Test {
  protected:
    ClosingScenarioTest() {
        hub_.emplace(scratch_ / "hub");
        hub_->write_account(setup::hub_account(kClientId));
        hub_->create_repository(kRepository);
    }
    ~ClosingScenarioTest() override {
        // The automatic loop sleeps on its device's clock: the executor stops first, then every
        // sleeper wakes, so that no frame runs on.
        io_.context().stop();
        for (const auto& clock : clocks_) {
            clock->advance(std::chrono::hours(1));
        }
    }
    ClosingScenarioTest(const ClosingScenarioTest&) = delete;
    ClosingScenarioTest& operator=(const ClosingScenarioTest&) = delete;

    [[nodiscard]] github_settings::GitHubSettings settings() const {
        return sync::testing::hub_settings(*hub_, kClientId);
    }

    // A device with an empty keychain: nobody is signed in yet.
    std::unique_ptr<Device> make_device(const std::string& name) {
        auto d = std::make_unique<Device>();
        d->home = scratch_ / name;
        d->files = d->home / "Documents" / "Files";
        d->knowledge = d->home / "Documents" / "Knowledge";
        fs::create_directories(d->files);
        fs::create_directories(d->knowledge);
        d->clock = std::make_shared<support::ManualClock>(sync::testing::kStart);
        clocks_.push_back(d->clock);
        d->context = sync::testing::make_sync_context(
            settings(), std::make_shared<kestravon::testing::FakeKeychain>(),
            data_root::data_root_for_home(d->home.string()), io_.context().get_executor(), pool_,
            d->clock);
        sync::testing::sync_through_hub(*d->context, settings());
        return d;
    }

    // Runs one command of the device, under the device's HOME, on the shared executor.
    template <typename Make>
    CommandResult on(const Device& d, Make make) {
        kestravon::testing::ScopedEnv home("HOME", d.home.string());
        return io_.run(std::move(make));
    }
    template <typename Call>
    CommandResult at(const Device& d, Call call) {
        kestravon::testing::ScopedEnv home("HOME", d.home.string());
        return call();
    }

    // What the device's two folders hold when they are picked.
    enum class Folders { Empty, HoldFiles };

    // The device flow up to "connected", then the two folders picked and the project set up
    // on the repository; the project's id is kept.
    void sign_in_and_set_up(Device& d, Folders folders) {
        const bool folders_hold_files = folders == Folders::HoldFiles;
        auto account = hub_->account();
        account["device_answers"] = {"token"};
        hub_->write_account(account);
        setup::SetupRuntime& runtime = d.runtime();
        auto prompt = on(d, [&] { return setup::begin_github_connection(runtime); });
        ASSERT_TRUE(prompt) << code_of(prompt);
        EXPECT_EQ((*prompt)["userCode"], "WDJB-MJHT");
        d.clock->advance(std::chrono::seconds(5));
        auto connected = on(d, [&] { return setup::poll_github_connection(runtime); });
        ASSERT_TRUE(connected) << code_of(connected);
        ASSERT_EQ((*connected)["status"], "connected");
        EXPECT_EQ((*connected)["account"]["login"], "octo");

        d.picker.answers = {d.files, d.knowledge};
        for (const char* kind : {"shared_files", "knowledge_base"}) {
            auto chosen =
                on(d, [&] { return setup::choose_sync_folder(runtime, d.awaited_picker, kind); });
            ASSERT_TRUE(chosen) << code_of(chosen);
            EXPECT_EQ((*chosen)["empty"], !folders_hold_files);
        }
        const setup::WorkspaceSetupRequest request{
            .repository_id = kRepositoryId,
            .local_directory_sync = true,
            .allow_existing_shared_files = folders_hold_files,
            .allow_existing_knowledge_files = folders_hold_files};
        auto created =
            on(d, [&] { return setup::complete_workspace_setup(runtime, d.mounts, request); });
        ASSERT_TRUE(created) << code_of(created);
        EXPECT_EQ((*created)["repositoryFullName"], kRepository);
        ASSERT_EQ((*created)["mappings"].size(), 2U);
        EXPECT_EQ((*created)["mappings"][0]["remotePrefix"], "project-files");
        EXPECT_EQ((*created)["mappings"][1]["remotePrefix"], "project-knowledge");
        d.workspace_id = (*created)["workspaceId"];
    }

    // The state and code the status view gives the device's project.
    std::pair<std::string, std::string> status_of(const Device& d) {
        auto status = at(d, [&] { return sync::daemon_status(*d.context); });
        EXPECT_TRUE(status) << code_of(status);
        for (const auto& workspace : (*status)["workspaces"]) {
            if (workspace["id"] == d.workspace_id) {
                const auto& error = workspace["errorCode"];
                return {workspace["state"].get<std::string>(),
                        error.is_null() ? std::string() : error.get<std::string>()};
            }
        }
        return {"(missing)", ""};
    }

    [[nodiscard]] std::string remote_main() const {
        return kestravon::testing::hub_main(*hub_, kRepository);
    }
    [[nodiscard]] std::map<std::string, std::string> remote_files() const {
        return kestravon::testing::hub_files(*hub_, kRepository);
    }

    static std::string code_of(const CommandResult& r) {
        return r ? "(success) " + r->dump() : r.error().code;
    }

    kestravon::testing::TempDir scratch_;
    std::optional<kestravon::testing::FakeHub> hub_;
    std::shared_ptr<support::BlockingPool> pool_ = std::make_shared<support::BlockingPool>(4);
    std::vector<std::shared_ptr<support::ManualClock>> clocks_;
    kestravon::testing::IoThread io_;  // last: stopped first
};

TEST_F(ClosingScenarioTest, SignInSetUpSyncResolveBrowseAndOpen) {
    const std::unique_ptr<Device> a_device = make_device("a");
    const std::unique_ptr<Device> b_device = make_device("b");
    Device& a = *a_device;
    Device& b = *b_device;

    // The first installation brings its folders' files into the empty repository.
    write_file(a.files / "plan.md", "# 计划\n\n第一版\n");
    write_file(a.files / "old.md", "旧资料\n");
    write_file(a.knowledge / "glossary.md", "术语\n");
    ASSERT_NO_FATAL_FAILURE(sign_in_and_set_up(a, Folders::HoldFiles));
    auto enabled = on(a, [&] { return sync::enable_automatic_sync(a.context); });
    ASSERT_TRUE(enabled) << code_of(enabled);
    EXPECT_TRUE(a.context->enablement->enabled.load());
    const std::map<std::string, std::string> first_upload = {
        {"project-files/old.md", "旧资料\n"},
        {"project-files/plan.md", "# 计划\n\n第一版\n"},
        {"project-knowledge/glossary.md", "术语\n"},
    };
    for (const auto& [path, text] : first_upload) {
        EXPECT_EQ(remote_files()[path], text) << path;
    }

    // The second installation, on empty folders, downloads everything with its first cycle;
    // then it rewrites the plan and removes the old file, which it confirms.
    ASSERT_NO_FATAL_FAILURE(sign_in_and_set_up(b, Folders::Empty));
    auto b_enabled = on(b, [&] { return sync::enable_automatic_sync(b.context); });
    ASSERT_TRUE(b_enabled) << code_of(b_enabled);
    EXPECT_EQ(files_below(b.files), files_below(a.files));
    EXPECT_EQ(files_below(b.knowledge), files_below(a.knowledge));
    write_file(b.files / "plan.md", "# 计划\n\n乙的第二版\n");
    write_file(b.knowledge / "terms.md", "新术语\n");
    fs::remove(b.files / "old.md");
    // Something waits for confirmation, so nothing goes up yet.
    auto b_synced = on(b, [&] { return sync::daemon_sync_now(b.context, b.workspace_id); });
    ASSERT_TRUE(b_synced) << code_of(b_synced);
    EXPECT_EQ(status_of(b),
              (std::pair<std::string, std::string>{"attention", "sync_conflicts_staged"}));
    EXPECT_EQ(remote_files()["project-files/plan.md"], "# 计划\n\n第一版\n");
    auto b_resolved =
        on(b, [&] { return sync::resolve_detected_changes(b.context, b.workspace_id); });
    ASSERT_TRUE(b_resolved) << code_of(b_resolved);
    const std::string b_commit = *b_resolved;
    EXPECT_EQ(b_commit, remote_main());
    EXPECT_EQ(remote_files()["project-files/plan.md"], "# 计划\n\n乙的第二版\n");
    EXPECT_EQ(remote_files()["project-knowledge/terms.md"], "新术语\n");
    EXPECT_EQ(remote_files().count("project-files/old.md"), 0U);

    // Meanwhile the first changed the plan too: its cycle stages the conflict and copies nothing.
    write_file(a.files / "plan.md", "# 计划\n\n甲的第二版\n");
    auto staged = on(a, [&] { return sync::daemon_sync_now(a.context, a.workspace_id); });
    ASSERT_TRUE(staged) << code_of(staged);
    EXPECT_EQ(status_of(a),
              (std::pair<std::string, std::string>{"attention", "sync_conflicts_staged"}));
    EXPECT_EQ(read_file(a.files / "plan.md"), "# 计划\n\n甲的第二版\n");
    EXPECT_TRUE(fs::exists(a.files / "old.md"));
    EXPECT_FALSE(fs::exists(a.knowledge / "terms.md"));
    EXPECT_EQ(
        code_of(on(a, [&] { return sync::resolve_detected_changes(a.context, a.workspace_id); })),
        "sync_both_changed_requires_choice");
    EXPECT_EQ(read_file(a.files / "plan.md"), "# 计划\n\n甲的第二版\n");

    // The review previews both versions: the local one opened, GitHub's read from the tree.
    auto local = at(a, [&] {
        return open_local_cloud_file(a.runtime(), a.opener, a.revealer, a.workspace_id,
                                     "project-files/plan.md");
    });
    ASSERT_TRUE(local) << code_of(local);
    EXPECT_EQ(*local, support::json::Value(true));
    EXPECT_EQ(a.opener.paths, std::vector<fs::path>{a.files / "plan.md"});
    auto tree = on(a, [&] { return cloud_tree(a.runtime(), a.workspace_id); });
    ASSERT_TRUE(tree) << code_of(tree);
    const std::string github_revision = (*tree)["revision"];
    EXPECT_EQ(github_revision, remote_main());
    auto github_version = on(a, [&] {
        return cloud_file(a.runtime(), a.workspace_id, "project-files/plan.md", github_revision);
    });
    ASSERT_TRUE(github_version) << code_of(github_version);
    const std::string kept = (*github_version)["content"];
    EXPECT_EQ(kept, "# 计划\n\n乙的第二版\n");

    // The user keeps GitHub's version; the resolve then applies the rest of what arrived,
    // the confirmed deletion included.
    write_file(a.files / "plan.md", kept);
    auto resolved =
        on(a, [&] { return sync::resolve_detected_changes(a.context, a.workspace_id); });
    ASSERT_TRUE(resolved) << code_of(resolved);
    const std::string revision = *resolved;
    EXPECT_EQ(revision, remote_main());
    EXPECT_EQ(status_of(a), (std::pair<std::string, std::string>{"verified", ""}));
    EXPECT_EQ(files_below(a.files), files_below(b.files));
    EXPECT_EQ(files_below(a.knowledge), files_below(b.knowledge));

    // Browsing at the answered revision shows what both devices now hold.
    auto browsed = on(a, [&] { return cloud_tree(a.runtime(), a.workspace_id); });
    ASSERT_TRUE(browsed) << code_of(browsed);
    EXPECT_EQ((*browsed)["revision"], revision);
    std::vector<std::string> files;
    for (const auto& entry : (*browsed)["entries"]) {
        if (entry["kind"] == "file") {
            files.push_back(entry["path"]);
        }
    }
    std::vector<std::string> committed;
    for (const auto& [path, text] : remote_files()) {
        committed.push_back(path);
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, committed);
    for (const char* path :
         {"project-files/plan.md", "project-knowledge/glossary.md", "project-knowledge/terms.md"}) {
        EXPECT_NE(std::find(files.begin(), files.end(), path), files.end()) << path;
    }
    auto file = on(a, [&] {
        return cloud_file(a.runtime(), a.workspace_id, "project-knowledge/terms.md", revision);
    });
    ASSERT_TRUE(file) << code_of(file);
    EXPECT_EQ((*file)["content"], "新术语\n");
    ASSERT_FALSE((*file)["history"].empty());
    EXPECT_EQ((*file)["history"][0]["sha"], b_commit);

    // Opening the local copy hands the downloaded file to the desktop.
    a.opener.paths.clear();
    auto opened = at(a, [&] {
        return open_local_cloud_file(a.runtime(), a.opener, a.revealer, a.workspace_id,
                                     "project-knowledge/terms.md");
    });
    ASSERT_TRUE(opened) << code_of(opened);
    EXPECT_EQ(*opened, support::json::Value(true));
    EXPECT_EQ(a.opener.paths, std::vector<fs::path>{a.knowledge / "terms.md"});
    EXPECT_TRUE(a.revealer.paths.empty());

    // Both go on from the same place: a later edit travels as usual.
    write_file(a.files / "plan.md", "# 计划\n\n乙的第二版\n甲的补充\n");
    ASSERT_TRUE(on(a, [&] { return sync::daemon_sync_now(a.context, a.workspace_id); }));
    auto b_down = on(b, [&] { return sync::daemon_sync_now(b.context, b.workspace_id); });
    ASSERT_TRUE(b_down) << code_of(b_down);
    EXPECT_EQ(*b_down, support::json::Value(remote_main()));
    EXPECT_EQ(read_file(b.files / "plan.md"), "# 计划\n\n乙的第二版\n甲的补充\n");
    EXPECT_EQ(status_of(b), (std::pair<std::string, std::string>{"verified", ""}));
}

}  // namespace
}  // namespace kestravon::project_commands
