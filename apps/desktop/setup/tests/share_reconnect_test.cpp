#include "kestravon/setup/share_reconnect.h"

#include <gtest/gtest.h>

#include <string>

#include "kestravon/testing/eventually.h"
#include "kestravon/testing/fake_facilities.h"
#include "setup_test_support.h"

namespace kestravon::setup {
namespace {

namespace fs = std::filesystem;
using command_result::CommandResult;
using platform::MountEntry;
using std::chrono::milliseconds;

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
    struct Case {
        std::string_view text;
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {"Team%20Docs", "Team Docs"},
        {"plain", "plain"},
        {"%e4%b8%ad", "中"},
        {"%+A", "\n"},
        {"%4", std::nullopt},
        {"%", std::nullopt},
        {"%zz", std::nullopt},
        {"%-1", std::nullopt},
        {"%ff", std::nullopt},  // not UTF-8
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
    }
}

TEST(NormalizedSmbUrl, CleansAcceptableAddressesAndRefusesTheRest) {
    struct Case {
        std::string candidate;
        std::string volume;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {"//ana@files.lan/Team%20Docs", "Team Docs", "smb://files.lan/Team%20Docs"},
        {"smb://ana:secret@files.lan/Team/Projects///", "Team", "smb://files.lan/Team/Projects"},
        {"smb://files.lan/Other", "Team", std::nullopt},
        {"smb://files.lan/Team?x", "Team", std::nullopt},
        {"smb://files.lan/Team#x", "Team", std::nullopt},
        {"smb://files.lan/Te\\am", "Te\\am", std::nullopt},
        {"afp://files.lan/Team", "Team", std::nullopt},
        {"SMB://files.lan/Team", "Team", std::nullopt},
        {"smb://files.lan", "Team", std::nullopt},
        {"smb://files.lan/", "Team", std::nullopt},
        {"smb:///Team", "Team", std::nullopt},
        {"smb://files.lan/Team%2", "Team", std::nullopt},
        {"smb://files.lan/Team%zz", "Team", std::nullopt},
        {"smb://files.lan/Team\tx", "Team\tx", std::nullopt},
        {"smb://s/" + std::string(498, 'v'), std::string(498, 'v'),
         "smb://s/" + std::string(498, 'v')},
        {"smb://s/" + std::string(499, 'v'), std::string(499, 'v'), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalized_smb_url(c.candidate, c.volume), c.url) << c.candidate;
    }
}

TEST(DetectMappingReconnectUrl, FindsTheShareOfTheMountHoldingTheFolder) {
    testing::FakeMountTable table;
    table.entries = {
        MountEntry{"/", "ext4", "/dev/sda1"},
        MountEntry{"/mnt/team docs", "cifs", "//files.lan/Team Docs"},
        MountEntry{"/mnt/archive", "smb3", "//ana@nas/archive/2024"},
        MountEntry{"/run/user/1000/gvfs", "fuse.gvfsd-fuse", "gvfsd-fuse"},
        MountEntry{"/mnt/team docs/inner", "ext4", "/dev/sdb1"},
    };
    struct Case {
        fs::path folder;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {"/mnt/team docs/Projects/A", "smb://files.lan/Team Docs"},
        {"/mnt/team docs", "smb://files.lan/Team Docs"},
        {"/mnt/archive/x", "smb://nas/archive/2024"},
        {"/run/user/1000/gvfs/smb-share:server=nas.lan,share=team%20docs,user=ana/Projects",
         "smb://nas.lan/team%20docs"},
        {"/run/user/1000/gvfs/sftp:host=nas.lan/Projects", std::nullopt},
        {"/run/user/1000/gvfs/smb-share:server=nas.lan/Projects", std::nullopt},
        {"/mnt/team docs/inner/x", std::nullopt},  // a local disk mounted inside the share
        {"/home/ana/Documents", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detect_mapping_reconnect_url(c.folder, table), c.url) << c.folder;
    }
    table.fail = true;
    EXPECT_EQ(detect_mapping_reconnect_url("/mnt/team docs/Projects", table), std::nullopt);
}

class ReconnectTest : public SetupTest, public ::testing::Test {
  protected:
    ReconnectTest() {
        table_.entries = {MountEntry{"/", "ext4", "/dev/sda1"},
                          MountEntry{gvfs_, "fuse.gvfsd-fuse", "gvfsd-fuse"}};
    }

    // Project 1 with its one mapping "files" on `folder`, optionally with a stored address.
    void save_project(const fs::path& folder, std::optional<std::string> url = std::nullopt) {
        store::WorkspaceConfig c = project(1, 7, 11, "octo/notes", "octo");
        c.local_root = folder;
        c.mappings[0].local_root = folder;
        c.mappings[0].reconnect_url = std::move(url);
        save(c, store::MakeActive::Yes);
    }
    store::WorkspaceConfig saved() const {
        return registry().load_workspace(testing::sample_workspace_id(1)).value();
    }
    std::future<CommandResult> start(std::string mapping = "files") {
        return io_.spawn([this, mapping] {
            return reconnect_configured_mapping(*runtime_, NetworkShares{table_, mounter_},
                                                std::nullopt, mapping);
        });
    }
    // Moves the clock on one poll interval once the reconnection sleeps.
    void next_poll() {
        ASSERT_TRUE(testing::eventually([this] { return clock_->sleepers() == 1; }));
        clock_->advance(kReconnectPollInterval);
    }

    fs::path gvfs_ = dir_ / "gvfs";
    fs::path share_folder_ = gvfs_ / "smb-share:server=nas.lan,share=team" / "Projects";
    testing::FakeMountTable table_;
    testing::FakeShareMounter mounter_;
};

TEST_F(ReconnectTest, AnExistingFolderAnswersAtOnceWithoutMountingOrSaving) {
    fs::create_directories(share_folder_);
    save_project(share_folder_);
    const auto before = fs::last_write_time(data_root() / "workspaces" /
                                            testing::sample_workspace_id(1) / "workspace.json");
    auto answer = start().get();
    ASSERT_TRUE(answer) << code(answer);
    EXPECT_EQ((*answer)["configured"], true);
    EXPECT_TRUE(mounter_.addresses.empty());
    EXPECT_EQ(table_.reads, 0);
    EXPECT_EQ(fs::last_write_time(data_root() / "workspaces" / testing::sample_workspace_id(1) /
                                  "workspace.json"),
              before);
}

TEST_F(ReconnectTest, AStoredAddressIsMountedWithoutDetectionAndNotSavedAgain) {
    save_project(share_folder_, "smb://files.lan/Team");
    mounter_.on_mount = [this] { fs::create_directories(share_folder_); };
    auto answer = start().get();
    ASSERT_TRUE(answer) << code(answer);
    EXPECT_EQ(mounter_.addresses, std::vector<std::string>{"smb://files.lan/Team"});
    EXPECT_EQ(table_.reads, 0);
    EXPECT_EQ(saved().mappings[0].reconnect_url, "smb://files.lan/Team");
}

TEST_F(ReconnectTest, ADetectedAddressIsMountedAndRemembered) {
    save_project(share_folder_);
    mounter_.on_mount = [this] { fs::create_directories(share_folder_); };
    auto answer = start().get();
    ASSERT_TRUE(answer) << code(answer);
    EXPECT_EQ(mounter_.addresses, std::vector<std::string>{"smb://nas.lan/team"});
    EXPECT_EQ(saved().mappings[0].reconnect_url, "smb://nas.lan/team");
}

TEST_F(ReconnectTest, CodesBeforeAnyMount) {
    save_project("/Users/a/p1");
    EXPECT_EQ(code(start("nope").get()), "configured_mapping_not_found");
    EXPECT_EQ(code(start("FILES").get()), "configured_mapping_not_found");
    EXPECT_EQ(code(start().get()), "mapping_reconnect_target_missing");
    auto gate = runtime_->try_sync_gate();
    ASSERT_TRUE(gate);
    EXPECT_EQ(code(start().get()), "sync_in_progress");
    EXPECT_TRUE(mounter_.addresses.empty());
}

TEST_F(ReconnectTest, NoProjectIsNotConfigured) {
    EXPECT_EQ(code(start().get()), "workspace_not_configured");
}

TEST_F(ReconnectTest, AFolderThatAppearsAfterTheTwentiethTestIsTooLate) {
    save_project(share_folder_);
    auto answer = start();
    for (int poll = 1; poll < kReconnectPolls; ++poll) {
        next_poll();  // 19 intervals: the clock stands at 4.75 s
    }
    ASSERT_TRUE(testing::eventually([this] { return clock_->sleepers() == 1; }));
    fs::create_directories(share_folder_);
    // The test at 4.75 s already ran and found nothing; this one was too late.
    clock_->advance(kReconnectPollInterval);
    EXPECT_EQ(code(answer.get()), "mapping_reconnect_failed");
    EXPECT_FALSE(saved().mappings[0].reconnect_url);
}

TEST_F(ReconnectTest, AFolderThereAtTheTwentiethTestIsReconnected) {
    save_project(share_folder_);
    auto answer = start();
    for (int poll = 1; poll < kReconnectPolls - 1; ++poll) {
        next_poll();  // 18 intervals: the clock stands at 4.5 s
    }
    ASSERT_TRUE(testing::eventually([this] { return clock_->sleepers() == 1; }));
    fs::create_directories(share_folder_);
    clock_->advance(kReconnectPollInterval);  // 4.75 s: the twentieth test
    auto result = answer.get();
    ASSERT_TRUE(result) << code(result);
    EXPECT_EQ(saved().mappings[0].reconnect_url, "smb://nas.lan/team");
}

TEST_F(ReconnectTest, AFailedOrHungMountIsNotPolledAndFreesTheGate) {
    save_project(share_folder_);
    for (auto outcome :
         {platform::MountErrorKind::MountFailed, platform::MountErrorKind::MountTimedOut}) {
        mounter_.outcome = outcome;
        EXPECT_EQ(code(start().get()), "mapping_reconnect_failed");
        EXPECT_EQ(clock_->sleepers(), 0U);
        EXPECT_TRUE(runtime_->try_sync_gate());
    }
    EXPECT_EQ(mounter_.addresses.size(), 2U);
    EXPECT_FALSE(saved().mappings[0].reconnect_url);
}

}  // namespace
}  // namespace kestravon::setup
