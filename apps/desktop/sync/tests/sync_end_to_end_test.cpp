// Two devices, each with its own data root, syncing one repository on fakehub through the real
// mapped sync, the real Git engine and the fake review worker, driven through the sync commands
// and the automatic loop as the interface and the shell drive them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "kestravon/activity_journal/activity_journal.h"
#include "kestravon/data_root/data_root.h"
#include "kestravon/data_root/project_folder.h"
#include "kestravon/mapped_sync/temporaries.h"
#include "kestravon/store/project_registry.h"
#include "kestravon/sync/sync_commands.h"
#include "kestravon/sync/sync_loop.h"
#include "kestravon/testing/eventually.h"
#include "kestravon/testing/fakehub.h"
#include "kestravon/testing/hub_repository.h"
#include "kestravon/testing/io_thread.h"
#include "kestravon/testing/sample_projects.h"
#include "kestravon/testing/scoped_env.h"
#include "kestravon/testing/shell.h"
#include "kestravon/testing/small_disk.h"
#include "kestravon/testing/temp_dir.h"
#include "sync_cycle_test_support.h"

namespace kestravon::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestravon::testing::eventually;
using kestravon::testing::quoted;
using kestravon::testing::read_file;
using kestravon::testing::sh;
using kestravon::testing::write_file;

constexpr const char* kClientId = "Iv1.kestravon-end-to-end";
constexpr const char* kToken = "gho_endToEndToken0123456789";
const support::Clock::Unix::time_point kStart{std::chrono::seconds(1'800'000'000)};

// One simulated device: its own HOME, data root, keychain, sync state and setup runtime.
struct Device {
    fs::path home;
    fs::path files;
    std::shared_ptr<SyncContext> context;
    std::vector<store::WorkspaceConfig> projects;

    [[nodiscard]] fs::path data_root() const {
        return data_root::data_root_for_home(home.string());
    }
    [[nodiscard]] const std::string& id(std::size_t n = 0) const {
        return projects.at(n).workspace_id;
    }
    [[nodiscard]] fs::path journal(std::size_t n = 0) const {
        return data_root::ProjectFolder(data_root(), id(n)).path() / "activity.json";
    }
};

class SyncEndToEndTest : public ::testing::Test {
  protected:
    SyncEndToEndTest() {
        hub_.emplace(scratch_ / "hub");
        hub_->write_account(testing::hub_account(kClientId, kToken));
        hub_->create_repository("octo/project");
        hub_->create_repository("octo/second");
    }
    ~SyncEndToEndTest() override {
        io_.context().stop();
        clock_->advance(std::chrono::hours(1));
    }
    SyncEndToEndTest(const SyncEndToEndTest&) = delete;
    SyncEndToEndTest& operator=(const SyncEndToEndTest&) = delete;

    [[nodiscard]] github_settings::GitHubSettings settings() const {
        return testing::hub_settings(*hub_, kClientId);
    }

    // The repository the device's stored project record names.
    [[nodiscard]] std::string stored_name(const Device& d) const {
        return store::ProjectRegistryStore(d.data_root(), settings())
            .load_workspace(d.id())
            .value()
            .repository_full_name;
    }

    Device make_device(const std::string& name, const std::string& full_name = "octo/project",
                       std::int64_t repository_id = 42) {
        Device d;
        d.home = scratch_ / name;
        d.files = d.home / "Documents" / "Project";
        fs::create_directories(d.files);
        auto context =
            testing::make_sync_context(settings(), testing::signed_in_keychain(kToken),
                                       d.data_root(), io_.context().get_executor(), pool_, clock_);
        testing::sync_through_hub(*context, settings());
        d.context = std::move(context);
        add_project(d, d.files, full_name, repository_id, store::MakeActive::Yes);
        return d;
    }

    void add_project(Device& d, const fs::path& folder, const std::string& full_name,
                     std::int64_t repository_id, store::MakeActive active) {
        fs::create_directories(folder);
        auto mapping = store::WorkspaceMapping::create(
            "files", store::WorkspaceMappingKind::SharedFiles, folder, "project-files");
        ASSERT_TRUE(mapping);
        auto config = store::WorkspaceConfig::new_with_mappings("octo", 7, repository_id, full_name,
                                                                {*mapping});
        ASSERT_TRUE(config);
        // Fixed identifiers keep the answers comparable from run to run.
        config->workspace_id =
            kestravon::testing::sample_workspace_id(static_cast<int>(repository_id));
        ASSERT_TRUE(
            store::ProjectRegistryStore(d.data_root(), settings()).save_workspace(*config, active));
        d.projects.push_back(*config);
    }

    // Every command of a device runs with that device's HOME.
    template <typename Make>
    auto on(const Device& d, Make make) {
        kestravon::testing::ScopedEnv home("HOME", d.home.string());
        return io_.run(std::move(make));
    }
    template <typename Call>
    auto at(const Device& d, Call call) {
        kestravon::testing::ScopedEnv home("HOME", d.home.string());
        return call();
    }
    // A sync-now of the device's project; the clock moves on whenever a retry waits on it.
    CommandResult sync_now_through_retries(const Device& d) {
        kestravon::testing::ScopedEnv home("HOME", d.home.string());
        auto answer = io_.spawn([&] { return daemon_sync_now(d.context, d.id()); });
        while (answer.wait_for(10ms) != std::future_status::ready) {
            if (clock_->sleepers() > 0) {
                clock_->advance(2s);
            }
        }
        return answer.get();
    }

    // Automatic sync on, and a first file synced.
    void sync_first_version(const Device& d) {
        d.context->enablement->enabled.store(true);
        write_file(d.files / "notes.md", "第一版\n");
        auto first = sync_now_through_retries(d);
        ASSERT_TRUE(first) << code_of(first);
    }

    [[nodiscard]] std::string remote_main(const std::string& full_name = "octo/project") const {
        return kestravon::testing::hub_main(*hub_, full_name);
    }
    [[nodiscard]] kestravon::testing::ShellResult remote_file(const std::string& path) const {
        return kestravon::testing::hub_file(*hub_, "octo/project", path);
    }

    static std::string code_of(const CommandResult& r) {
        return r ? "(success) " + r->dump() : r.error().code;
    }

    // The text with every commit identifier replaced by its place of first appearance.
    static std::string without_commits(const std::string& text) {
        static const std::regex commit("[0-9a-f]{40}");
        std::map<std::string, int> seen;
        std::string out;
        auto last = text.cbegin();
        for (std::sregex_iterator it(text.begin(), text.end(), commit), end; it != end; ++it) {
            out.append(last, it->prefix().second);
            auto [entry, added] = seen.try_emplace(it->str(), static_cast<int>(seen.size()) + 1);
            out += "<commit-" + std::to_string(entry->second) + ">";
            last = it->suffix().first;
        }
        out.append(last, text.cend());
        return out;
    }
    static void expect_golden(const std::string& name, const std::string& text) {
        const fs::path file = fs::path(KESTRAVON_SYNC_GOLDEN_DIR) / name;
        std::ifstream in(file, std::ios::binary);
        std::stringstream golden;
        golden << in.rdbuf();
        std::string expected = golden.str();
        while (expected.ends_with('\n')) {
            expected.pop_back();
        }
        EXPECT_EQ(without_commits(text), expected) << "golden " << file;
    }

    kestravon::testing::TempDir scratch_;
    std::optional<kestravon::testing::FakeHub> hub_;
    std::shared_ptr<support::BlockingPool> pool_ = std::make_shared<support::BlockingPool>(2);
    std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>(kStart);
    kestravon::testing::IoThread io_;  // last: stopped first
};

TEST_F(SyncEndToEndTest, TwoDevicesUploadDownloadStageAndResolve) {
    Device a = make_device("a");
    Device b = make_device("b");

    // Device A turns automatic sync on: its first cycle uploads.
    write_file(a.files / "notes.md", "# 周会\n\n第一版\n");
    write_file(a.files / "old.md", "旧资料\n");
    auto enabled = on(a, [&] { return enable_automatic_sync(a.context); });
    ASSERT_TRUE(enabled) << code_of(enabled);
    ASSERT_EQ(remote_file("project-files/notes.md").out, "# 周会\n\n第一版\n");
    const std::string first = remote_main();
    {
        auto state = a.context->enablement->snapshot.lock();
        const ActivityView& record = (*state)->activities.at(0);
        EXPECT_EQ(record.kind, "sync_completed");
        EXPECT_EQ(record.commit_id, first);
        EXPECT_EQ(record.generated_by, "rules_v2");
        EXPECT_NE(record.title, "文件已安全同步");
        const std::string subject =
            sh("git --git-dir=" + quoted(hub_->bare("octo/project")) + " log -1 --format=%s main")
                .out;
        EXPECT_NE(subject.find(record.title), std::string::npos) << subject;
    }
    EXPECT_TRUE(a.context->enablement->loop_started.load());

    // Device B, with automatic sync on, asks for a sync: it downloads.
    b.context->enablement->enabled.store(true);
    auto downloaded = on(b, [&] { return daemon_sync_now(b.context, b.id()); });
    ASSERT_TRUE(downloaded) << code_of(downloaded);
    EXPECT_EQ(*downloaded, support::json::Value(first));
    EXPECT_EQ(read_file(b.files / "notes.md"), "# 周会\n\n第一版\n");

    // Both change one file; A's change lands first, B's is not overwritten.
    write_file(a.files / "notes.md", "# 周会\n\n甲的修改\n");
    ASSERT_TRUE(on(a, [&] { return daemon_sync_now(a.context, a.id()); }));
    write_file(b.files / "notes.md", "# 周会\n\n乙的修改\n");
    auto staged = on(b, [&] { return daemon_sync_now(b.context, b.id()); });
    ASSERT_TRUE(staged) << code_of(staged);
    EXPECT_EQ(read_file(b.files / "notes.md"), "# 周会\n\n乙的修改\n");
    EXPECT_EQ(remote_file("project-files/notes.md").out, "# 周会\n\n甲的修改\n");
    {
        auto state = b.context->enablement->snapshot.lock();
        EXPECT_EQ((*state)->activities.at(0).kind, "incoming_staged");
        EXPECT_EQ((*state)->projects.at(b.id()),
                  (ProjectSyncSnapshot{std::nullopt, SyncState::Attention, "sync_conflicts_staged",
                                       true}));
    }
    // Resolving cannot choose between the two versions.
    EXPECT_EQ(code_of(on(b, [&] { return resolve_detected_changes(b.context, b.id()); })),
              "sync_both_changed_requires_choice");
    EXPECT_EQ(read_file(b.files / "notes.md"), "# 周会\n\n乙的修改\n");

    // A deletes a file: the deletion waits for confirmation, and the resolve carries it out.
    fs::remove(a.files / "old.md");
    auto waiting = on(a, [&] { return daemon_sync_now(a.context, a.id()); });
    ASSERT_TRUE(waiting) << code_of(waiting);
    EXPECT_EQ(remote_file("project-files/old.md").code, 0);
    auto resolved = on(a, [&] { return resolve_detected_changes(a.context, a.id()); });
    ASSERT_TRUE(resolved) << code_of(resolved);
    EXPECT_NE(remote_file("project-files/old.md").code, 0);
    EXPECT_EQ(*resolved, support::json::Value(remote_main()));

    // What the interface reads, and the journal on disk.
    auto status = at(a, [&] { return daemon_status(*a.context); });
    ASSERT_TRUE(status) << code_of(status);
    expect_golden("two_devices_status.json", status->dump(2));
    auto activity = at(a, [&] { return daemon_activity(*a.context); });
    ASSERT_TRUE(activity) << code_of(activity);
    expect_golden("two_devices_activity.json", activity->dump(2));
    expect_golden("two_devices_journal.json",
                  support::json::Value::parse(read_file(a.journal())).dump(2));
}

TEST_F(SyncEndToEndTest, IdleProjectsThroughTenPassesKeepOneCheckEach) {
    Device a = make_device("a");
    add_project(a, a.home / "Second", "octo/second", 43, store::MakeActive::No);
    write_file(a.files / "notes.md", "第一版\n");
    write_file(a.home / "Second" / "plan.md", "计划\n");
    a.context->enablement->enabled.store(true);
    for (std::size_t n = 0; n < 2; ++n) {
        auto synced = on(a, [&] { return daemon_sync_now(a.context, a.id(n)); });
        ASSERT_TRUE(synced) << code_of(synced);
    }

    kestravon::testing::ScopedEnv home("HOME", a.home.string());
    ASSERT_TRUE(spawn_automatic_sync_loop_once(a.context));
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
    for (int pass = 0; pass < 10; ++pass) {
        clock_->advance(30s);
        ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }, 60s));
    }

    for (std::size_t n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        auto records = activity_journal::load(a.data_root(), a.id(n)).value();
        std::vector<std::string> kinds;
        for (const ActivityView& record : records) {
            kinds.push_back(record.kind);
        }
        EXPECT_EQ(kinds, (std::vector<std::string>{"sync_checked", "sync_completed"}));
        EXPECT_EQ(a.context->enablement->snapshot.lock().value()->projects.at(a.id(n)),
                  ProjectSyncSnapshot{});
    }
}

// The repository is out of the token's reach (access lost, or gone): GitHub answers Git with
// "Repository not found.". Each pauses the project
// at once, without the retries of a passing failure, under the code that says what to mend;
// once it is mended, the user's next sync goes through.
TEST_F(SyncEndToEndTest, ARepositoryThatMovedOrWentAwayPausesItsProject) {
    Device d = make_device("a");
    ASSERT_NO_FATAL_FAILURE(sync_first_version(d));
    const std::string full_name = d.projects[0].repository_full_name;
    struct Case {
        const char* what;
        std::function<void()> cause;
        std::function<void()> mend;
        const char* code;
    };
    const Case cases[] = {
        {"access lost", [&] { hub_->revoke_access(full_name); },
         [&] { fs::remove(hub_->bare(full_name) / "fakehub-no-access"); },
         "sync_repository_unavailable"},
        {"gone", [&] { fs::rename(hub_->bare(full_name), scratch_ / "kept.git"); },
         [&] { fs::rename(scratch_ / "kept.git", hub_->bare(full_name)); },
         "sync_repository_unavailable"},
        // Git's answer alone cannot tell a token GitHub no longer takes: the user it names can.
        {"access lost and the token refused",
         [&] {
             hub_->revoke_access(full_name);
             hub_->script_next_answer({{"path", "/user"},
                                       {"status", 401},
                                       {"body", R"({"message":"Bad credentials"})"}});
         },
         [&] { fs::remove(hub_->bare(full_name) / "fakehub-no-access"); },
         "sync_reauthorization_required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.cause();
        const auto before = clock_->monotonic_now();
        EXPECT_EQ(code_of(sync_now_through_retries(d)), c.code);
        EXPECT_EQ(clock_->monotonic_now(), before);  // no retry waited
        EXPECT_EQ(d.context->enablement->snapshot.lock().value()->projects.at(d.id()),
                  (ProjectSyncSnapshot{std::nullopt, SyncState::Attention, c.code, true}));
        c.mend();
        auto again = sync_now_through_retries(d);
        EXPECT_TRUE(again) << code_of(again);
        EXPECT_EQ(d.context->enablement->snapshot.lock().value()->projects.at(d.id()),
                  ProjectSyncSnapshot{});
    }
}

// Secret push protection refuses the upload of a file holding a token: the project pauses at
// once with GitHub's reason in its status, nothing local is lost, and nothing reaches the
// repository. Once the user took the token out (and edited another file), the user's next sync
// sends both in one commit on the remote head, and the repository never held the token.
TEST_F(SyncEndToEndTest, APushRefusedForASecretPausesAndGoesOnOnceTheSecretIsGone) {
    Device d = make_device("a");
    ASSERT_NO_FATAL_FAILURE(sync_first_version(d));
    const std::string before = remote_main();
    hub_->protect_from_secrets("octo/project", true);
    const std::string secret = "ghp_" + std::string(36, 'Q');
    write_file(d.files / "config.md", "user octo\ntoken " + secret + "\n");

    const auto started = clock_->monotonic_now();
    EXPECT_EQ(code_of(sync_now_through_retries(d)), "sync_push_refused");
    EXPECT_EQ(clock_->monotonic_now(), started);  // no retry waited
    EXPECT_TRUE(d.context->enablement->snapshot.lock().value()->projects.at(d.id()).paused);
    auto status = at(d, [&] { return daemon_status(*d.context); });
    ASSERT_TRUE(status) << code_of(status);
    const auto& workspace = (*status)["workspaces"][0];
    EXPECT_EQ(workspace["errorCode"].get<std::string>(), "sync_push_refused");
    const std::string reason = workspace["refusal"].get<std::string>();
    EXPECT_NE(reason.find("GH013: Repository rule violations found"), std::string::npos) << reason;
    EXPECT_NE(reason.find("Push cannot contain secrets"), std::string::npos) << reason;
    EXPECT_EQ(reason.find(secret), std::string::npos);
    EXPECT_EQ(remote_main(), before);
    EXPECT_EQ(read_file(d.files / "config.md"), "user octo\ntoken " + secret + "\n");

    write_file(d.files / "config.md", "user octo\n");
    write_file(d.files / "notes.md", "第二版\n");
    auto again = sync_now_through_retries(d);
    ASSERT_TRUE(again) << code_of(again);
    EXPECT_EQ(d.context->enablement->snapshot.lock().value()->projects.at(d.id()),
              ProjectSyncSnapshot{});
    const fs::path bare = hub_->bare("octo/project");
    EXPECT_EQ(sh("git --git-dir=" + quoted(bare) + " rev-parse main~1").out, before + "\n");
    EXPECT_EQ(sh("git --git-dir=" + quoted(bare) + " log -p main").out.find(secret),
              std::string::npos);
    EXPECT_EQ(remote_file("project-files/config.md").out, "user octo\n");
    EXPECT_EQ(remote_file("project-files/notes.md").out, "第二版\n");
    EXPECT_EQ(read_file(d.files / "config.md"), "user octo\n");
    EXPECT_EQ(read_file(d.files / "notes.md"), "第二版\n");
}

// An archived repository pauses its project under a code of its own, not as a lost sign-in;
// nothing is overwritten, and once it is unarchived the next sync goes on.
TEST_F(SyncEndToEndTest, AnArchivedRepositoryPausesItsProjectUntilItIsUnarchived) {
    Device d = make_device("a");
    ASSERT_NO_FATAL_FAILURE(sync_first_version(d));
    const std::string before = remote_main();
    hub_->archive("octo/project", true);
    write_file(d.files / "notes.md", "第二版\n");
    EXPECT_EQ(code_of(sync_now_through_retries(d)), "sync_repository_read_only");
    EXPECT_EQ(d.context->enablement->snapshot.lock().value()->projects.at(d.id()),
              (ProjectSyncSnapshot{std::nullopt, SyncState::Attention, "sync_repository_read_only",
                                   true}));
    EXPECT_EQ(remote_main(), before);
    EXPECT_EQ(read_file(d.files / "notes.md"), "第二版\n");

    hub_->archive("octo/project", false);
    auto again = sync_now_through_retries(d);
    ASSERT_TRUE(again) << code_of(again);
    EXPECT_EQ(remote_file("project-files/notes.md").out, "第二版\n");
}

// The repository was renamed or transferred on GitHub: Git meets a redirect, the repository's
// id answers its new full name, and the project follows it there (its record, its worktree's
// origin, a record in the feed) and syncs on. Where the App's installation does not reach the
// new place, the project pauses, naming it through its record, until the App is installed.
TEST_F(SyncEndToEndTest, ARenamedRepositoryIsFollowedByItsId) {
    hub_->set_repository_id("octo/project", 42);
    // The App's installation 7, reaching the project under `project_name` (or not at all).
    auto installed = [&](std::optional<std::string> project_name) {
        nlohmann::json repositories = {
            {{"id", 43}, {"full_name", "octo/second"}, {"private", true}}};
        if (project_name) {
            repositories.push_back({{"id", 42}, {"full_name", *project_name}, {"private", true}});
        }
        nlohmann::json account = hub_->account();
        account["installations"] = {{{"id", 7}, {"repositories", repositories}}};
        hub_->write_account(account);
    };
    installed("octo/project");
    Device d = make_device("a");
    ASSERT_NO_FATAL_FAILURE(sync_first_version(d));
    const fs::path worktree = data_root::ProjectFolder(d.data_root(), d.id()).repo();
    auto origin = [&] { return sh("git remote get-url origin", worktree).out; };
    auto remote_notes = [&](const std::string& full_name) {
        return sh("git --git-dir=" + quoted(hub_->bare(full_name)) +
                  " show main:project-files/notes.md")
            .out;
    };

    hub_->rename_repository("octo/project", "octo/project-renamed");
    write_file(d.files / "notes.md", "第二版\n");
    auto followed = sync_now_through_retries(d);
    ASSERT_TRUE(followed) << code_of(followed);
    EXPECT_EQ(stored_name(d), "octo/project-renamed");
    EXPECT_EQ(origin(), hub_->base() + "octo/project-renamed\n");
    EXPECT_EQ(remote_notes("octo/project-renamed"), "第二版\n");
    auto records = activity_journal::load(d.data_root(), d.id()).value();
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(std::ranges::any_of(records, [](const ActivityView& record) {
        return record.kind == "repository_renamed" &&
               record.summary.find("octo/project-renamed") != std::string::npos;
    }));
    EXPECT_EQ(d.context->enablement->snapshot.lock().value()->projects.at(d.id()),
              ProjectSyncSnapshot{});

    // Transferred to an owner where the App is not installed.
    hub_->rename_repository("octo/project-renamed", "other/project");
    installed(std::nullopt);
    write_file(d.files / "notes.md", "第三版\n");
    EXPECT_EQ(code_of(sync_now_through_retries(d)), "sync_repository_out_of_reach");
    EXPECT_EQ(d.context->enablement->snapshot.lock().value()->projects.at(d.id()),
              (ProjectSyncSnapshot{std::nullopt, SyncState::Attention,
                                   "sync_repository_out_of_reach", true}));
    EXPECT_EQ(stored_name(d), "other/project");
    EXPECT_EQ(remote_notes("other/project"), "第二版\n");

    installed("other/project");
    auto again = sync_now_through_retries(d);
    ASSERT_TRUE(again) << code_of(again);
    EXPECT_EQ(remote_notes("other/project"), "第三版\n");
    EXPECT_EQ(d.context->enablement->snapshot.lock().value()->projects.at(d.id()),
              ProjectSyncSnapshot{});
}

// A follow cut short: the worktree was brought (wholly or in part) to the repository's new name,
// but the record kept the old one (a kill, or a save that failed, in between). The next sync
// asks the repository's id again, completes the follow and syncs, with the move in the feed
// once; where another repository took the old name meanwhile, it gets nothing.
TEST_F(SyncEndToEndTest, AFollowCutShortIsCompletedByTheRepositoryId) {
    struct Case {
        const char* what;
        bool marker_moved;
        bool old_name_taken;
        bool save_fails;
    };
    const std::vector<Case> cases = {
        {"the origin moved, the marker not yet", false, false, false},
        {"the worktree moved, and another repository took the old name", true, true, false},
        {"the record's save failed", false, false, true},
    };
    nlohmann::json repositories = nlohmann::json::array();
    for (std::size_t n = 0; n < cases.size(); ++n) {
        repositories.push_back({{"id", 60 + static_cast<int>(n)},
                                {"full_name", "octo/cut-" + std::to_string(n)},
                                {"private", true}});
    }
    nlohmann::json account = hub_->account();
    account["installations"] = {{{"id", 7}, {"repositories", repositories}}};
    hub_->write_account(account);

    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.what);
        const std::string old_name = "octo/cut-" + std::to_string(n);
        const std::string new_name = old_name + "-moved";
        const std::int64_t repository_id = 60 + static_cast<std::int64_t>(n);
        hub_->create_repository(old_name);
        hub_->set_repository_id(old_name, repository_id);
        Device d = make_device("cut-" + std::to_string(n), old_name, repository_id);
        ASSERT_NO_FATAL_FAILURE(sync_first_version(d));
        const fs::path worktree = data_root::ProjectFolder(d.data_root(), d.id()).repo();
        auto renamed_records = [&] {
            auto records = activity_journal::load(d.data_root(), d.id()).value();
            return std::ranges::count_if(records, [](const ActivityView& record) {
                return record.kind == "repository_renamed";
            });
        };
        hub_->rename_repository(old_name, new_name);

        if (c.save_fails) {
            // A second project whose record is damaged: saving any project then fails.
            add_project(d, d.home / "Other", "octo/second", 43, store::MakeActive::No);
            const fs::path other =
                data_root::ProjectFolder(d.data_root(), d.id(1)).path() / "workspace.json";
            const std::string kept = read_file(other);
            write_file(other, "{");
            write_file(d.files / "notes.md", "第二版\n");
            EXPECT_FALSE(sync_now_through_retries(d));
            EXPECT_EQ(stored_name(d), old_name);
            EXPECT_EQ(sh("git remote get-url origin", worktree).out,
                      hub_->base() + new_name + "\n");
            write_file(other, kept);
        } else {
            // What the follow had done of the worktree when it was cut short.
            ASSERT_EQ(sh("git remote set-url origin " +
                             kestravon::testing::quoted(hub_->base() + new_name),
                         worktree)
                          .code,
                      0);
            if (c.marker_moved) {
                const fs::path marker = worktree / ".git" / "kestravon-dev-owner";
                write_file(marker.string() + ".new", "version=1\nrepository=" + new_name + "\n");
                fs::permissions(marker.string() + ".new",
                                fs::perms::owner_read | fs::perms::owner_write);
                fs::rename(marker.string() + ".new", marker);
            }
            if (c.old_name_taken) {
                hub_->create_repository(old_name);
                hub_->set_repository_id(old_name, 99);
            }
            write_file(d.files / "notes.md", "第二版\n");
        }

        auto followed = sync_now_through_retries(d);
        EXPECT_TRUE(followed) << code_of(followed);
        EXPECT_EQ(stored_name(d), new_name);
        EXPECT_EQ(sh("git remote get-url origin", worktree).out, hub_->base() + new_name + "\n");
        EXPECT_EQ(kestravon::testing::hub_file(*hub_, new_name, "project-files/notes.md").out,
                  "第二版\n");
        EXPECT_EQ(renamed_records(), 1);
        EXPECT_EQ(d.context->enablement->snapshot.lock().value()->projects.at(d.id()),
                  ProjectSyncSnapshot{});
        if (c.old_name_taken) {
            EXPECT_EQ(remote_main(old_name), "");
        }

        if (!c.save_fails) {
            continue;
        }
        // Converged: the next sync is an ordinary one.
        write_file(d.files / "notes.md", "第三版\n");
        auto again = sync_now_through_retries(d);
        ASSERT_TRUE(again) << code_of(again);
        EXPECT_EQ(kestravon::testing::hub_file(*hub_, new_name, "project-files/notes.md").out,
                  "第三版\n");
        EXPECT_EQ(renamed_records(), 1);
    }
}

// A spent rate limit of the request that confirms the token is GitHub unavailable for now: the
// project is not paused and the user is not sent to sign in again.
TEST_F(SyncEndToEndTest, ARateLimitedTokenCheckDoesNotAskForASignIn) {
    Device d = make_device("a");
    ASSERT_NO_FATAL_FAILURE(sync_first_version(d));
    for (const char* limit : {"primary", "secondary"}) {
        SCOPED_TRACE(limit);
        hub_->script_next_answer({{"path", "/user"}, {"rate_limited", limit}});
        EXPECT_EQ(code_of(on(d, [&] { return resolve_detected_changes(d.context, d.id()); })),
                  "github_provider_unavailable");
        EXPECT_EQ(d.context->enablement->snapshot.lock().value()->projects.at(d.id()),
                  (ProjectSyncSnapshot{std::nullopt, SyncState::Attention,
                                       "github_provider_unavailable", false}));
    }
}

// The disk under the data root fills up. Whichever step meets the full disk first (Git
// fetching, the copy into the worktree, a save of the mapped sync's own), the answer points at
// the local disk, not at GitHub; and once there is room again the next sync goes through.
TEST_F(SyncEndToEndTest, AFullDiskUnderTheDataRootIsALocalFailure) {
    using kestravon::testing::SmallDisk;
    constexpr std::size_t kSmall = 2 * 1024 * 1024;
    auto random_file = [](const fs::path& file) {
        fs::create_directories(file.parent_path());
        ASSERT_EQ(sh("head -c 3000000 /dev/urandom > " + quoted(file)).code, 0);
    };
    struct Case {
        const char* what;
        std::function<void(const Device&, const SmallDisk&)> fill;
    };
    const std::vector<Case> cases = {
        {"a download that does not fit",
         [&](const Device& d, const SmallDisk&) {
             const fs::path other = scratch_ / (d.home.filename().string() + "-other");
             ASSERT_EQ(sh("git clone -q " + quoted(hub_->bare(d.projects[0].repository_full_name)) +
                          " " + quoted(other))
                           .code,
                       0);
             random_file(other / "project-files" / "large.bin");
             ASSERT_EQ(sh("git add -A && git -c user.name=o -c user.email=o@example.com commit "
                          "-qm large && git push -q origin HEAD:main",
                          other)
                           .code,
                       0);
         }},
        {"an upload that does not fit",
         [&](const Device& d, const SmallDisk&) { random_file(d.files / "large.bin"); }},
        {"a disk full before the run",
         [&](const Device& d, const SmallDisk& disk) {
             write_file(d.files / "notes.md", "第二版\n");
             disk.fill();
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        const std::string full_name = "octo/full-" + std::to_string(n);
        hub_->create_repository(full_name);
        const std::string name = "full-" + std::to_string(n);
        auto disk =
            SmallDisk::mount(data_root::data_root_for_home((scratch_ / name).string()), kSmall);
        if (!disk) {
            GTEST_SKIP() << "this process may not mount a small file system";
        }
        Device d = make_device(name, full_name, 100 + n);
        d.context->enablement->enabled.store(true);
        write_file(d.files / "notes.md", "第一版\n");
        auto first = sync_now_through_retries(d);
        ASSERT_TRUE(first) << code_of(first);

        c.fill(d, *disk);
        EXPECT_EQ(code_of(sync_now_through_retries(d)), "sync_io_failed");
        EXPECT_EQ(
            d.context->enablement->snapshot.lock().value()->projects.at(d.id()),
            (ProjectSyncSnapshot{std::nullopt, SyncState::Attention, "sync_io_failed", false}));

        ASSERT_TRUE(disk->make_room(8 * kSmall));
        auto again = sync_now_through_retries(d);
        EXPECT_TRUE(again) << code_of(again);
    }
}

// Flushes of copies that throw on any thread but the run's own: the mapped sync flushes a batch
// of copies on helper threads. The run's own first flush of a copy waits (bounded) until a
// helper has thrown, so that the throw comes from a helper thread whatever the scheduler does.
class ThrowsOnHelperThreads final : public support::FileOps {
  public:
    explicit ThrowsOnHelperThreads(std::set<std::thread::id> run_threads)
        : run_threads_(std::move(run_threads)) {}

    std::expected<void, support::OsError> flush(int fd) override {
        std::error_code ec;
        const fs::path file = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        if (ec || !file.filename().native().starts_with(mapped_sync::kTemporaryPrefix)) {
            return FileOps::flush(fd);  // not a copy of a batch
        }
        std::unique_lock lock(mutex_);
        if (armed_ && !run_threads_.contains(std::this_thread::get_id())) {
            thrown_ = true;
            wake_.notify_all();
            throw std::bad_alloc();
        }
        if (armed_ && !waited_) {
            waited_ = true;
            wake_.wait_for(lock, std::chrono::seconds(20), [&] { return thrown_; });
        }
        lock.unlock();
        return FileOps::flush(fd);
    }
    void disarm() {
        const std::scoped_lock lock(mutex_);
        armed_ = false;
    }
    [[nodiscard]] bool thrown() {
        const std::scoped_lock lock(mutex_);
        return thrown_;
    }

  private:
    const std::set<std::thread::id> run_threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool armed_ = true;
    bool waited_ = false;
    bool thrown_ = false;
};

// Memory that runs out on a helper thread of the run (here, flushing one of a batch of copies)
// is the cycle's failure, as it is on the run's own thread: the program stays up, and the next
// cycle uploads everything.
TEST_F(SyncEndToEndTest, AThrowOnAHelperThreadOfTheRunFailsTheCycleAndTheProgramGoesOn) {
    // The threads the runs start on: the pool's two, each held until both are taken.
    std::set<std::thread::id> pool_threads;
    {
        std::mutex mutex;
        std::condition_variable both;
        std::vector<std::future<void>> taken;
        for (int i = 0; i < 2; ++i) {
            auto done = std::make_shared<std::promise<void>>();
            taken.push_back(done->get_future());
            asio::post(pool_->executor(), [&, done] {
                std::unique_lock lock(mutex);
                pool_threads.insert(std::this_thread::get_id());
                both.notify_all();
                both.wait_for(lock, std::chrono::seconds(20),
                              [&] { return pool_threads.size() == 2; });
                done->set_value();
            });
        }
        for (auto& t : taken) {
            t.get();
        }
    }
    ASSERT_EQ(pool_threads.size(), 2U);
    ThrowsOnHelperThreads ops(pool_threads);

    Device d = make_device("helper-throw");
    d.context->enablement->enabled.store(true);
    d.context->mapped_sync_settings.file_ops = &ops;
    for (int i = 0; i < 8; ++i) {
        write_file(d.files / ("note-" + std::to_string(i) + ".md"),
                   "第" + std::to_string(i) + "版\n");
    }
    EXPECT_EQ(code_of(sync_now_through_retries(d)), "sync_failed");
    EXPECT_TRUE(ops.thrown());

    ops.disarm();
    auto again = sync_now_through_retries(d);
    ASSERT_TRUE(again) << code_of(again);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(remote_file("project-files/note-" + std::to_string(i) + ".md").out,
                  "第" + std::to_string(i) + "版\n");
    }
}

}  // namespace
}  // namespace kestravon::sync
