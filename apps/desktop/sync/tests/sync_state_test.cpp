/*
 * Checks the shared sync state and its helpers without running a sync. The flags are atomics,
 * while progress, project entries and the activity feed sit in one snapshot behind a lock that can
 * be poisoned: once an exception has left a holder's scope, lock() yields nothing, and the helpers
 * must cope with that quietly. The feed tests work on a plain snapshot and need no lock. The rest
 * pins the exact words, labels and time conversions.
 */
#include "kestravon/sync/sync_state.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestravon/sync/unix_time.h"
#include "sync_test_support.h"

namespace kestravon::sync {
namespace {

using testing::poison;
using testing::project_id;
using testing::record;

TEST(SyncEnablement, StartsEmptyAndExactlyOneStartWinsTheLoopFlag) {
    SyncEnablement enablement;
    EXPECT_FALSE(enablement.enabled.load());
    EXPECT_FALSE(enablement.loop_started.load());
    {
        // The lock is held only within this block, as in the other tests here, so that later calls
        // on the same thread can take it.
        auto state = enablement.snapshot.lock();
        ASSERT_TRUE(state);
        EXPECT_TRUE((*state)->activities.empty());
        EXPECT_FALSE((*state)->progress);
        EXPECT_TRUE((*state)->projects.empty());
    }

    std::atomic<int> winners = 0;
    std::vector<std::jthread> starters;
    for (int i = 0; i < 8; ++i) {
        starters.emplace_back([&] {
            // A failed exchange overwrites expected with the current value, so each thread needs a
            // variable of its own that starts as false.
            bool expected = false;
            if (enablement.loop_started.compare_exchange_strong(expected, true)) {
                ++winners;
            }
        });
    }
    // Destroying a jthread joins it, so after this line all eight attempts are finished and the
    // count is final.
    starters.clear();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_TRUE(enablement.loop_started.load());
}

TEST(SyncStages, WordsAndLabels) {
    struct Case {
        SyncStage stage;
        std::string_view word;
        std::string_view label;
    };
    const Case cases[] = {
        {SyncStage::CheckingDirectories, "checking_directories", "正在检查三个项目目录"},
        {SyncStage::AuthorizingGithub, "authorizing_github", "正在确认 GitHub 仓库权限"},
        {SyncStage::SynchronizingFiles, "synchronizing_files", "正在扫描并同步项目内容"},
        {SyncStage::RecordingChanges, "recording_changes", "正在生成版本记录与项目动态"},
    };
    // Goes from stage to label to text, so a stage mapped to another stage's label fails even when
    // the texts themselves are right.
    for (const Case& c : cases) {
        EXPECT_EQ(stage_word(c.stage), c.word);
        EXPECT_EQ(label_text(stage_label(c.stage)), c.label) << c.word;
    }
    // The retry labels belong to no stage in the table and are looked up directly; a stage can
    // carry one of them in place of its own label, as the progress test does.
    EXPECT_EQ(label_text(SyncLabel::FirstRetry), "GitHub 暂时无响应，正在自动重试");
    EXPECT_EQ(label_text(SyncLabel::LastRetry), "正在进行最后一次自动重试");
    EXPECT_EQ(state_word(SyncState::Verified), "verified");
    EXPECT_EQ(state_word(SyncState::Syncing), "syncing");
    EXPECT_EQ(state_word(SyncState::Attention), "attention");
    EXPECT_EQ(state_word(SyncState::RemoteOnly), "remote_only");
    EXPECT_EQ(error_code(SyncStateError::Unavailable), "sync_unavailable");
    EXPECT_EQ(error_code(SyncStateError::ConfigurationInvalid), "sync_configuration_invalid");
}

TEST(SyncProgress, EachStageReplacesTheLastAndPoisonedStateTakesNone) {
    SyncEnablement enablement;
    set_sync_progress(enablement, "a", SyncStage::CheckingDirectories,
                      SyncLabel::CheckingDirectories);
    // There is one progress slot for all projects: the entry of "b" replaces that of "a" entirely,
    // although the project differs.
    set_sync_progress(enablement, "b", SyncStage::AuthorizingGithub, SyncLabel::LastRetry);
    {
        auto state = enablement.snapshot.lock();
        ASSERT_TRUE(state);
        EXPECT_EQ((*state)->progress,
                  (SyncProgress{"b", SyncStage::AuthorizingGithub, SyncLabel::LastRetry}));
    }
    poison(enablement);
    // On poisoned state the call must return without effect; it neither throws nor makes the lock
    // usable again.
    set_sync_progress(enablement, "c", SyncStage::RecordingChanges, SyncLabel::RecordingChanges);
    EXPECT_FALSE(enablement.snapshot.lock());
}

TEST(StagedConflictPending, LooksOnlyAtTheGivenProject) {
    SyncEnablement enablement;
    const std::string staged = project_id(1);
    const std::string failing = project_id(2);
    {
        // Both entries are in the Attention state, so that state alone must not count as a staged
        // conflict.
        auto state = enablement.snapshot.lock();
        ASSERT_TRUE(state);
        (*state)->projects[staged] =
            ProjectSyncSnapshot{std::nullopt, SyncState::Attention, "sync_conflicts_staged", true};
        (*state)->projects[failing] =
            ProjectSyncSnapshot{std::nullopt, SyncState::Attention, "sync_timed_out", false};
    }
    EXPECT_TRUE(staged_conflict_pending(enablement, staged));
    EXPECT_FALSE(staged_conflict_pending(enablement, failing));
    EXPECT_FALSE(staged_conflict_pending(enablement, project_id(3)));
    EXPECT_FALSE(staged_conflict_pending(enablement, std::nullopt))
        << "no project given does not fall back to the smallest identifier";
    poison(enablement);
    // The same project gave true above. With the state poisoned the answer is false, so a caller
    // cannot tell "no conflict" from "state unavailable".
    EXPECT_FALSE(staged_conflict_pending(enablement, staged));
}

TEST(ActivityFeed, ACheckIsLeftOutWhenTheNewestRecordOfItsProjectIsACheck) {
    const std::string a = project_id(1);
    const std::string b = project_id(2);
    struct Case {
        const char* what;
        std::vector<ActivityView> feed;
        ActivityView added;
        bool inserted;
    };
    // Feeds are listed newest first. Only a check can be left out, and only the newest record of
    // its own project decides. With b's check in front of a's check, b's is passed over, a's is
    // found and the new check is dropped; with a's completed sync in front of a's older check, the
    // completed sync decides and the check goes in.
    const Case cases[] = {
        {"first check", {}, record("n", a, "sync_checked"), true},
        {"check after a check",
         {record("1", a, "sync_checked")},
         record("n", a, "sync_checked"),
         false},
        {"check after a completed sync",
         {record("1", a, "sync_completed")},
         record("n", a, "sync_checked"),
         true},
        {"check after a completed sync and an older check",
         {record("2", a, "sync_completed"), record("1", a, "sync_checked")},
         record("n", a, "sync_checked"),
         true},
        {"check after another project's check",
         {record("2", b, "sync_checked"), record("1", a, "sync_completed")},
         record("n", a, "sync_checked"),
         true},
        {"another project's check in between",
         {record("2", b, "sync_checked"), record("1", a, "sync_checked")},
         record("n", a, "sync_checked"),
         false},
        {"completed after a check",
         {record("1", a, "sync_checked")},
         record("n", a, "sync_completed"),
         true},
        {"staged after staged",
         {record("1", a, "incoming_staged")},
         record("n", a, "incoming_staged"),
         true},
    };
    for (const Case& c : cases) {
        SyncSnapshot snapshot;
        snapshot.activities = c.feed;
        EXPECT_EQ(insert_activity(snapshot, c.added), c.inserted) << c.what;
        // The size is checked for refused records too: a refusal must leave the feed's length as
        // it was.
        ASSERT_EQ(snapshot.activities.size(), c.feed.size() + (c.inserted ? 1 : 0)) << c.what;
        if (c.inserted) {
            EXPECT_EQ(snapshot.activities.front(), c.added) << c.what;
        }
    }
}

TEST(ActivityFeed, PassesOverManyProjectsAddOneCheckEach) {
    SyncSnapshot snapshot;
    for (int pass = 0; pass < 60; ++pass) {
        for (int project = 1; project <= 3; ++project) {
            // Every record has its own id, from sync-1 to sync-593, so it is the kind and the
            // project that stop the repeats. The first pass adds three checks; in the other 59
            // each project finds its own check, even behind those of the others.
            insert_activity(snapshot, record("sync-" + std::to_string(pass * 10 + project),
                                             project_id(project), "sync_checked"));
        }
    }
    EXPECT_EQ(snapshot.activities.size(), 3u);
}

TEST(ActivityFeed, TheFeedIsCutToOneHundredAlsoWhenNothingIsAdded) {
    SyncSnapshot snapshot;
    for (int i = 0; i < 120; ++i) {
        // Appending makes id "0" the newest record and "119" the oldest.
        snapshot.activities.push_back(record(std::to_string(i), project_id(1), "sync_checked"));
    }
    // The check is refused because record "0" is already a check of this project, yet the feed is
    // still cut from 120 to 100 records, leaving "0" to "99".
    EXPECT_FALSE(insert_activity(snapshot, record("new", project_id(1), "sync_checked")));
    ASSERT_EQ(snapshot.activities.size(), kMaxFeedRecords);
    EXPECT_EQ(snapshot.activities.back().id, "99");

    // Inserting at the front makes 101 records for a moment; the cut then drops "99", and "98"
    // becomes the last.
    EXPECT_TRUE(insert_activity(snapshot, record("new", project_id(1), "sync_completed")));
    ASSERT_EQ(snapshot.activities.size(), kMaxFeedRecords);
    EXPECT_EQ(snapshot.activities.front().id, "new");
    EXPECT_EQ(snapshot.activities.back().id, "98");
}

TEST(UnixTime, WholeUnitsSinceTheEpoch) {
    using std::chrono::system_clock;
    const auto at = [](std::int64_t microseconds) {
        return system_clock::time_point(std::chrono::microseconds(microseconds));
    };
    // 12,345,600 microseconds are 12,345.6 milliseconds or 12.3456 seconds; both results drop the
    // fraction instead of rounding.
    EXPECT_EQ(unix_millis_at(at(12'345'600)), 12345u);
    EXPECT_EQ(unix_seconds_at(at(12'345'600)), 12u);
    EXPECT_EQ(unix_millis_at(at(999)), 0u);
    EXPECT_EQ(unix_millis_at(at(-1)), 0u) << "before 1970";
    // Dividing alone would already turn -1 microsecond into 0, but this is a full -5 seconds,
    // which would wrap to a huge unsigned number if it were not held at 0.
    EXPECT_EQ(unix_seconds_at(at(-5'000'000)), 0u);

    // The three readings are taken in this order so that each can bound the next; the comparisons
    // rely on the system clock not being set back in between.
    const std::uint64_t before = unix_millis_at(system_clock::now());
    const std::uint64_t millis = unix_timestamp_millis();
    const std::uint64_t seconds = unix_timestamp();
    EXPECT_GE(millis, before);
    EXPECT_LE(millis / 1000, seconds);
    EXPECT_GT(seconds, 1'700'000'000u);
}

}  // namespace
}  // namespace kestravon::sync
