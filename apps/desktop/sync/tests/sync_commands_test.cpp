#include "kestravon/sync/sync_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kestravon/activity_journal/activity_journal.h"
#include "kestravon/sync/project_snapshots.h"
#include "kestravon/testing/small_disk.h"
#include "sync_cycle_test_support.h"

namespace kestravon::sync {
namespace {

using namespace std::chrono_literals;
using dev_sync::DevelopmentSyncErrorKind;
using kestravon::testing::eventually;
using mapped_sync::MappedSyncOutcome;
using sync_preference::SyncPreferenceState;
using testing::git_failure;
using testing::id_of;
using testing::result_of;

class SyncCommandsTest : public testing::SyncWorld, public ::testing::Test {
  protected:
    CommandResult sync_now(int n) {
        return io_.run([this, n] { return daemon_sync_now(context_, id_of(n)); });
    }
    CommandResult resolve(int n) {
        return io_.run([this, n] { return resolve_detected_changes(context_, id_of(n)); });
    }
    CommandResult enable() {
        return io_.run([this] { return enable_automatic_sync(context_); });
    }
    static std::string code_of(const CommandResult& r) {
        return r ? "(success) " + r->dump() : r.error().code;
    }
    // A preference file the disk will not replace.
    void refuse_preference_file() const {
        std::filesystem::create_directories(context_->preferences->path() / "in-the-way");
    }
};

// The disk fills while conflicts wait: the resolve succeeds, its journal save does not, and
// the journal still ends in the staged record; the staging run's batch is still on disk too.
// Every status poll rebuilds from the journals and the batches, yet the resolve's entry is the
// newer word. A restart knows nothing of the resolve but what is on disk.
TEST_F(SyncCommandsTest, AResolveWhoseJournalCannotBeSavedStaysVerified) {
    auto disk = kestravon::testing::SmallDisk::mount(home(), 256 * 1024);
    if (!disk) {
        GTEST_SKIP() << "this process may not mount a small file system";
    }
    add_project(1);
    context_->enablement->enabled.store(true);
    // The batch the staging run leaves; the scripted resolve cannot clear it.
    const std::filesystem::path batch =
        data_root::ProjectFolder(data_root(), id_of(1)).incoming() / "batch-Ab12Cd";
    kestravon::testing::write_file(batch / "manifest.json",
                                   R"([{"mapping_id":"files","path":"notes.md",)"
                                   R"("reason":"divergent_change"}])");
    script_.script(result_of(MappedSyncOutcome::IncomingStaged));
    ASSERT_TRUE(sync_now(1));
    EXPECT_EQ((*daemon_status(*context_))["errorCode"], "sync_conflicts_staged");
    auto restarted = [this] {
        SyncEnablement fresh;
        EXPECT_TRUE(initialize_project_snapshots(fresh, data_root()));
        auto state = fresh.snapshot.lock();
        return state ? (*state)->projects.at(id_of(1)) : ProjectSyncSnapshot{};
    };
    EXPECT_EQ(restarted(), (ProjectSyncSnapshot{std::nullopt, SyncState::Attention,
                                                "sync_conflicts_staged", true}))
        << "a restart while the batch waits";

    disk->fill();
    script_.script(result_of(MappedSyncOutcome::Downloaded, "同步完成", "feed1234"));
    EXPECT_EQ(resolve(1), support::json::Value("feed1234"));
    EXPECT_EQ(activity_journal::load(data_root(), id_of(1)).value().front().kind, "incoming_staged")
        << "the journal could not follow";
    ASSERT_TRUE(std::filesystem::exists(batch / "manifest.json"));
    for (int poll = 0; poll < 2; ++poll) {
        auto status = daemon_status(*context_);
        ASSERT_TRUE(status);
        EXPECT_EQ((*status)["workspaces"][0]["state"], "verified");
        EXPECT_TRUE((*status)["errorCode"].is_null());
        EXPECT_EQ(entry(1), ProjectSyncSnapshot{}) << "not paused for the automatic loop";
    }
    // The next applied run clears the batch; the journal may still end in the staged record.
    std::filesystem::remove_all(batch);
    EXPECT_EQ(restarted(), ProjectSyncSnapshot{}) << "a restart once the batch is gone";
    EXPECT_TRUE(disk->make_room(256 * 1024));
}

TEST_F(SyncCommandsTest, SyncNowNeedsAutomaticSyncAndAnswersTheCommitOrTheTime) {
    add_project(1);
    EXPECT_EQ(code_of(sync_now(1)), "sync_not_enabled");
    EXPECT_EQ(script_.count(), 0u);
    EXPECT_EQ(entry(1), std::nullopt);

    context_->enablement->enabled.store(true);
    script_.script(result_of(MappedSyncOutcome::Uploaded, "同步完成", "0123abcd"));
    EXPECT_EQ(sync_now(1), support::json::Value("0123abcd"));
    script_.script(result_of(MappedSyncOutcome::Unchanged));
    EXPECT_EQ(sync_now(1), support::json::Value("kestravon-1800000000"));
    // Staged incoming changes are a success here.
    script_.script(result_of(MappedSyncOutcome::IncomingStaged));
    EXPECT_EQ(sync_now(1), support::json::Value("kestravon-1800000000"));
    EXPECT_EQ(entry(1)->code, "sync_conflicts_staged");

    // A failure is recorded before its code is answered.
    script_.script(git_failure(DevelopmentSyncErrorKind::ReauthorizationRequired));
    EXPECT_EQ(code_of(sync_now(1)), "sync_conflicts_staged");
    EXPECT_TRUE(entry(1)->paused);
}

TEST_F(SyncCommandsTest, ResolvingWhatStaysStagedAsksForAChoiceUnrecorded) {
    add_project(1);
    script_.script(result_of(MappedSyncOutcome::IncomingStaged));
    EXPECT_EQ(code_of(resolve(1)), "sync_both_changed_requires_choice");
    EXPECT_EQ(script_.calls().back().accept, AcceptOneSided::Yes);
    EXPECT_EQ(entry(1), (ProjectSyncSnapshot{std::nullopt, SyncState::Attention,
                                             "sync_conflicts_staged", true}));
    EXPECT_EQ(progress(), std::nullopt);
    auto status = daemon_status(*context_);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["errorCode"], "sync_conflicts_staged");
    EXPECT_TRUE((*status)["progress"].is_null());

    // Automatic sync off does not stop a resolve; a success answers the commit.
    script_.script(result_of(MappedSyncOutcome::Downloaded, "同步完成", "feed1234"));
    EXPECT_EQ(resolve(1), support::json::Value("feed1234"));
    EXPECT_EQ(entry(1), ProjectSyncSnapshot{});
}

TEST_F(SyncCommandsTest, AFailedResolveOfAWaitingProjectKeepsItWaiting) {
    add_project(1);
    set_entry(
        1, ProjectSyncSnapshot{std::nullopt, SyncState::Attention, "sync_conflicts_staged", true});
    for (int i = 0; i < 3; ++i) {
        script_.script(git_failure(DevelopmentSyncErrorKind::NetworkUnavailable));
    }
    auto running = io_.spawn([this] { return resolve_detected_changes(context_, id_of(1)); });
    ASSERT_TRUE(sleeping());
    clock_->advance(350ms);
    ASSERT_TRUE(eventually([&] { return script_.count() == 2; }));
    ASSERT_TRUE(sleeping());
    clock_->advance(1200ms);
    auto result = running.get();
    // The command answers the cycle's own code; the batches still wait and the marker says so.
    EXPECT_EQ(code_of(result), "sync_network_unavailable");
    EXPECT_EQ(entry(1), (ProjectSyncSnapshot{std::nullopt, SyncState::Attention,
                                             "sync_conflicts_staged", true}));
    EXPECT_EQ(progress(), std::nullopt);

    // A project that did not wait shows the failure itself.
    add_project(2);
    script_.script(git_failure(DevelopmentSyncErrorKind::UnsafeFile));
    EXPECT_EQ(code_of(resolve(2)), "sync_unsafe_file");
    EXPECT_EQ(entry(2),
              (ProjectSyncSnapshot{std::nullopt, SyncState::Attention, "sync_unsafe_file", true}));
}

TEST_F(SyncCommandsTest, ResolveClearsTheProgressAlsoAfterSyncInProgress) {
    add_project(1);
    script_.script(git_failure(DevelopmentSyncErrorKind::SyncInProgress));
    set_sync_progress(*context_->enablement, id_of(9), SyncStage::RecordingChanges,
                      SyncLabel::RecordingChanges);
    EXPECT_EQ(code_of(resolve(1)), "sync_in_progress");
    EXPECT_EQ(progress(), std::nullopt);
    EXPECT_EQ(entry(1), std::nullopt);
}

TEST_F(SyncCommandsTest, ARefusedPreferenceFileFailsBothToggles) {
    add_project(1, store::MakeActive::Yes);
    refuse_preference_file();
    EXPECT_EQ(code_of(enable()), "sync_preference_unavailable");
    EXPECT_EQ(script_.count(), 1u);  // the cycle ran first
    EXPECT_FALSE(context_->enablement->enabled.load());
    EXPECT_FALSE(context_->enablement->loop_started.load());

    context_->enablement->enabled.store(true);
    EXPECT_EQ(code_of(disable_automatic_sync(*context_)), "sync_preference_unavailable");
    EXPECT_TRUE(context_->enablement->enabled.load());
}

TEST_F(SyncCommandsTest, EnablingWhoseCycleFailsRecordsItAndLeavesThePreferenceOff) {
    add_project(1, store::MakeActive::Yes);
    script_.script(git_failure(DevelopmentSyncErrorKind::ReauthorizationRequired));
    EXPECT_EQ(code_of(enable()), "sync_reauthorization_required");
    EXPECT_EQ(context_->preferences->load_enabled(), SyncPreferenceState::Off);
    EXPECT_FALSE(context_->enablement->enabled.load());
    EXPECT_FALSE(context_->enablement->loop_started.load());
    EXPECT_EQ(entry(1), (ProjectSyncSnapshot{std::nullopt, SyncState::Attention,
                                             "sync_reauthorization_required", true}));

    // Then it works: the preference is saved, the flags set, and the status view answered.
    auto enabled = enable();
    ASSERT_TRUE(enabled) << enabled.error().code;
    EXPECT_EQ(context_->preferences->load_enabled(), SyncPreferenceState::On);
    EXPECT_TRUE(context_->enablement->enabled.load());
    EXPECT_TRUE(context_->enablement->loop_started.load());
    EXPECT_EQ((*enabled)["workspaces"][0]["state"], "verified");

    auto disabled = disable_automatic_sync(*context_);
    ASSERT_TRUE(disabled);
    EXPECT_EQ(context_->preferences->load_enabled(), SyncPreferenceState::Off);
    EXPECT_FALSE(context_->enablement->enabled.load());
}

TEST_F(SyncCommandsTest, StatusAndActivityFollowTheProjectList) {
    auto empty = daemon_activity(*context_);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, support::json::Value::array());

    add_project(1);
    context_->enablement->enabled.store(true);
    script_.script(result_of(MappedSyncOutcome::Uploaded));
    ASSERT_TRUE(sync_now(1));
    auto feed = daemon_activity(*context_);
    ASSERT_TRUE(feed);
    ASSERT_EQ(feed->size(), 1u);
    EXPECT_EQ((*feed)[0]["workspaceId"], id_of(1));

    ASSERT_TRUE(registry().remove_workspace(id_of(1)));
    EXPECT_EQ(daemon_activity(*context_), support::json::Value::array());
    auto status = daemon_status(*context_);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["workspaces"], support::json::Value::array());

    // A damaged project list is restored by the load; one that cannot be read at all (a data
    // root that is no folder) fails.
    std::ofstream(data_root() / "projects.json", std::ios::trunc) << "{";
    EXPECT_TRUE(daemon_status(*context_));
    std::filesystem::remove_all(data_root());
    std::ofstream(data_root()) << "not a folder";
    EXPECT_EQ(code_of(daemon_status(*context_)), "sync_configuration_invalid");
    EXPECT_EQ(code_of(daemon_activity(*context_)), "sync_configuration_invalid");
}

TEST_F(SyncCommandsTest, APoisonedStateAnswersSyncUnavailable) {
    add_project(1);
    context_->enablement->enabled.store(true);
    try {
        auto held = context_->enablement->snapshot.lock();
        throw std::runtime_error("failed while holding the state");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(code_of(daemon_status(*context_)), "sync_unavailable");
    EXPECT_EQ(code_of(daemon_activity(*context_)), "sync_unavailable");
    // Turning off still turns off; only the answer is missing.
    EXPECT_EQ(code_of(disable_automatic_sync(*context_)), "sync_unavailable");
    EXPECT_FALSE(context_->enablement->enabled.load());
    context_->enablement->enabled.store(true);
    EXPECT_EQ(code_of(sync_now(1)), "sync_unavailable");
    EXPECT_EQ(script_.count(), 0u);
    // The gate was given back.
    EXPECT_TRUE(context_->setup->try_sync_gate().has_value());
}

}  // namespace
}  // namespace kestravon::sync
