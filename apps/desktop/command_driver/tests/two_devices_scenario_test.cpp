// Two simulated devices, each a kestravon-command-driver with its own HOME, set up and synced
// through the command surface alone, as the page drives it: the device-flow sign-in against
// fakehub, folders from the picker's queue, the setup, automatic sync, a change that arrives,
// changes on both sides and a one-sided change. Real processes, real Git, the session's
// gnome-keyring (which both devices share, as one user's keyring).
#include <gtest/gtest.h>

#include <regex>

#include "driver_process.h"
#include "kestravon/data_root/data_root.h"
#include "kestravon/testing/eventually.h"
#include "kestravon/testing/fakehub.h"
#include "kestravon/testing/hub_repository.h"
#include "kestravon/testing/shell.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::command_driver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestravon::testing::quoted;
using kestravon::testing::read_file;
using kestravon::testing::sh;
using kestravon::testing::write_file;

constexpr const char* kClientId = "Iv1.kestravon-devices";
constexpr std::int64_t kRepositoryId = 42;

// One device: its driver, its HOME and the two folders it syncs.
struct Device {
    fs::path home;
    fs::path files;
    fs::path knowledge;
    std::unique_ptr<DriverProcess> driver;
    std::string workspace_id;

    DriverProcess& operator*() const { return *driver; }
    DriverProcess* operator->() const { return driver.get(); }
};

// The value of a successful answer; the test stops at a failure.
nlohmann::json value_of(const nlohmann::json& answer) {
    if (!answer.contains("value")) {
        throw std::runtime_error("the call failed: " + answer.dump());
    }
    return answer["value"];
}

class TwoDevicesScenario : public ::testing::Test {
  protected:
    TwoDevicesScenario() {
        hub_.emplace(scratch_ / "hub");
        hub_->create_repository("octo/project");
        hub_->write_account(
            {{"client_id", kClientId},
             {"user", {{"login", "octo"}, {"avatar_url", "https://avatars.example/o"}}},
             {"access_tokens", nlohmann::json::array()},
             {"refresh_tokens", nlohmann::json::array()},
             {"access_token_lifetime", nullptr},
             {"refresh_token_lifetime", nullptr},
             {"device", {{"interval", 1}}},
             {"device_answers", {"authorization_pending", "token"}},
             {"installations",
              {{{"id", 7},
                {"repositories",
                 {{{"id", kRepositoryId}, {"full_name", "octo/project"}, {"private", true}}}}}}}});
        write_file(settings_, nlohmann::json{{"github",
                                              {{"web_base", hub_->base()},
                                               {"api_base", hub_->base()},
                                               {"git_remote_base", hub_->base()},
                                               {"oauth_client_id", kClientId}}}}
                                  .dump());
    }

    Device start_device(const std::string& name) {
        Device d;
        d.home = scratch_ / name;
        d.files = d.home / "资料";
        d.knowledge = d.home / "知识库";
        fs::create_directories(d.files);
        fs::create_directories(d.knowledge);
        d.driver = std::make_unique<DriverProcess>(
            d.home, std::vector<std::string>{"--settings", settings_.string()});
        return d;
    }

    // The page's sign-in: the device code, the login page through the opener, polls at the
    // interval answered until the account is connected. The backend takes only an https
    // verification address on the web host, while the page opens the login page of the web
    // base, which here is plain http with a port; so the page's address is opened.
    void sign_in(Device& d) {
        const nlohmann::json prompt = value_of(d->call("begin_github_connection"));
        EXPECT_EQ(prompt["userCode"], "WDJB-MJHT");
        EXPECT_EQ(prompt["verificationUri"], "https://127.0.0.1/login/device");
        value_of(d->call("plugin:opener|open_url", {{"url", hub_->base() + "login/device"}}));
        for (int poll = 0; poll < 10; ++poll) {
            const nlohmann::json answer = value_of(d->call("poll_github_connection"));
            if (answer["status"] == "connected") {
                EXPECT_EQ(answer["account"]["login"], "octo");
                ASSERT_EQ(answer["repositories"].size(), 1U);
                EXPECT_EQ(answer["repositories"][0]["id"], kRepositoryId);
                return;
            }
            ASSERT_EQ(answer["status"], "pending");
            std::this_thread::sleep_for(std::chrono::seconds(answer["retry_after_seconds"]));
        }
        FAIL() << "the sign-in never connected";
    }

    // Both folders through the picker, then the project with local sync.
    void set_up(Device& d) {
        for (const auto& [kind, folder] :
             {std::pair{"shared_files", d.files}, std::pair{"knowledge_base", d.knowledge}}) {
            value_of(d->control({{"control", "queue_folder"}, {"path", folder.string()}}));
            const nlohmann::json candidate =
                value_of(d->call("choose_sync_folder", {{"mappingKind", kind}}));
            EXPECT_EQ(candidate,
                      nlohmann::json({{"path", fs::canonical(folder).string()}, {"empty", true}}));
        }
        const nlohmann::json status =
            value_of(d->call("complete_workspace_setup", {{"repositoryId", kRepositoryId},
                                                          {"localDirectorySync", true},
                                                          {"allowExistingSharedFiles", false},
                                                          {"allowExistingKnowledgeFiles", false}}));
        EXPECT_EQ(status["configured"], true);
        EXPECT_EQ(status["repositoryFullName"], "octo/project");
        EXPECT_EQ(status["syncMode"], "local_directories");
        d.workspace_id = status["workspaceId"];
        EXPECT_EQ(value_of(d->call("setup_status")), status);
    }

    [[nodiscard]] kestravon::testing::ShellResult remote_file(const std::string& path) const {
        return kestravon::testing::hub_file(*hub_, "octo/project", path);
    }
    [[nodiscard]] std::string remote_main() const {
        return kestravon::testing::hub_main(*hub_, "octo/project");
    }
    static bool is_commit(const nlohmann::json& value) {
        static const std::regex commit("[0-9a-f]{40}");
        return value.is_string() && std::regex_match(value.get<std::string>(), commit);
    }
    static nlohmann::json workspace_status(Device& d) {
        const nlohmann::json status = value_of(d->call("daemon_status"));
        for (const auto& workspace : status["workspaces"]) {
            if (workspace["id"] == d.workspace_id) {
                return workspace;
            }
        }
        throw std::runtime_error("no status of the project: " + status.dump());
    }

    kestravon::testing::TempDir scratch_;
    fs::path settings_ = scratch_ / "settings.json";
    std::optional<kestravon::testing::FakeHub> hub_;
};

TEST_F(TwoDevicesScenario, SignInSetUpSyncConflictAndResolve) {
    Device a = start_device("a");
    Device b = start_device("b");
    sign_in(a);
    sign_in(b);
    set_up(a);
    set_up(b);
    ASSERT_FALSE(a.workspace_id.empty());

    // A turns automatic sync on: its first cycle uploads.
    write_file(a.files / "notes.md", "# 周会\n\n第一版\n");
    write_file(a.files / "old.md", "旧资料\n");
    EXPECT_EQ(value_of(a->call("automatic_sync_preference")), false);
    const nlohmann::json enabled = value_of(a->call("enable_automatic_sync"));
    EXPECT_TRUE(enabled.contains("workspaces")) << enabled.dump();
    EXPECT_EQ(value_of(a->call("automatic_sync_preference")), true);
    ASSERT_EQ(remote_file("project-files/notes.md").out, "# 周会\n\n第一版\n");

    // B turns it on too and downloads.
    value_of(b->call("enable_automatic_sync"));
    EXPECT_EQ(read_file(b.files / "notes.md"), "# 周会\n\n第一版\n");

    // A change made on B arrives on A through A's automatic loop.
    write_file(b.files / "plan.md", "乙的计划\n");
    const nlohmann::json pushed =
        value_of(b->call("daemon_sync_now", {{"workspaceId", b.workspace_id}}));
    EXPECT_TRUE(is_commit(pushed)) << pushed.dump();
    EXPECT_TRUE(
        kestravon::testing::eventually([&] { return fs::exists(a.files / "plan.md"); }, 120s));
    EXPECT_EQ(read_file(a.files / "plan.md"), "乙的计划\n");

    // Both change one file; A's change lands first, B's is kept and the remote one staged.
    write_file(a.files / "notes.md", "# 周会\n\n甲的修改\n");
    EXPECT_TRUE(is_commit(value_of(a->call("daemon_sync_now", {{"workspaceId", a.workspace_id}}))));
    write_file(b.files / "notes.md", "# 周会\n\n乙的修改\n");
    value_of(b->call("daemon_sync_now", {{"workspaceId", b.workspace_id}}));
    EXPECT_EQ(read_file(b.files / "notes.md"), "# 周会\n\n乙的修改\n");
    EXPECT_EQ(remote_file("project-files/notes.md").out, "# 周会\n\n甲的修改\n");
    const nlohmann::json attention = workspace_status(b);
    EXPECT_EQ(attention["state"], "attention") << attention.dump();
    EXPECT_EQ(attention["errorCode"], "sync_conflicts_staged");
    const nlohmann::json feed = value_of(b->call("daemon_activity"));
    ASSERT_FALSE(feed.empty());
    EXPECT_EQ(feed[0]["kind"], "incoming_staged");
    EXPECT_EQ(b->call("resolve_detected_changes", {{"workspaceId", b.workspace_id}})["error"],
              "sync_both_changed_requires_choice");
    EXPECT_EQ(read_file(b.files / "notes.md"), "# 周会\n\n乙的修改\n");
    EXPECT_EQ(value_of(b->call("open_staged_incoming", {{"workspaceId", b.workspace_id}})),
              nullptr);

    // A deletes a file: the deletion waits for confirmation, and resolving carries it out.
    fs::remove(a.files / "old.md");
    value_of(a->call("daemon_sync_now", {{"workspaceId", a.workspace_id}}));
    EXPECT_EQ(remote_file("project-files/old.md").code, 0);
    const nlohmann::json resolved =
        value_of(a->call("resolve_detected_changes", {{"workspaceId", a.workspace_id}}));
    EXPECT_NE(remote_file("project-files/old.md").code, 0);
    EXPECT_EQ(resolved, remote_main());
    EXPECT_EQ(workspace_status(a)["state"], "verified");

    // The page's tray label and the addresses the devices opened.
    EXPECT_EQ(value_of(a->call("set_tray_status", {{"label", "全部已同步"}})), nullptr);
    value_of(a->call("open_configured_repository"));
    const nlohmann::json recorded_a = value_of(a->control({{"control", "recorded"}}));
    EXPECT_EQ(recorded_a["trayTexts"],
              nlohmann::json({{"kestravon-status", "Kestravon：全部已同步"}}));
    EXPECT_EQ(recorded_a["openedUrls"], nlohmann::json::array({hub_->base() + "login/device",
                                                               hub_->base() + "octo/project"}));
    EXPECT_EQ(
        recorded_a["pickerTitles"],
        nlohmann::json::array({"选择项目资料目录", "选择项目知识目录（可由 Obsidian 打开）"}));
    const nlohmann::json recorded_b = value_of(b->control({{"control", "recorded"}}));
    EXPECT_EQ(recorded_b["trayTexts"],
              nlohmann::json({{"kestravon-status", "Kestravon：正在连接"}}));
    const fs::path incoming =
        data_root::data_root_for_home(b.home.string()) / "workspaces" / b.workspace_id / "incoming";
    EXPECT_EQ(recorded_b["openedPaths"], nlohmann::json::array({incoming.string()}));

    EXPECT_TRUE(a->finish(60s).success());
    EXPECT_TRUE(b->finish(60s).success());
}

}  // namespace
}  // namespace kestravon::command_driver
