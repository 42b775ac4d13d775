// Two simulated devices, each a kestravon-command-driver with its own HOME, set up and synced
// through the command surface alone, as the page drives it: the device-flow sign-in against
// fakehub, folders from the picker's queue, the setup, automatic sync, a change that arrives,
// changes on both sides and a one-sided change. Real processes, real Git, the session's
// gnome-keyring (which both devices share, as one user's keyring).
#include <gtest/gtest.h>

#include "driver_devices.h"
#include "kestravon/data_root/data_root.h"
#include "kestravon/testing/eventually.h"

namespace kestravon::command_driver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestravon::testing::quoted;
using kestravon::testing::read_file;
using kestravon::testing::sh;
using kestravon::testing::write_file;

class TwoDevicesScenario : public DriverDevices {};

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
