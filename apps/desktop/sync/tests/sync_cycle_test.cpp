/*
 * Runs sync cycles and the start-up sync against a scripted mapped sync, then checks what they
 * leave in the shared snapshot, the activity feed and the journals on disk. A test registers
 * projects, queues answers in `script_`, lets a cycle run on the I/O thread and reads the entries,
 * the progress and the feed back under the snapshot's lock. Answers must be queued before the
 * cycle asks for them, because an empty queue means "unchanged", which is a success. Tests about
 * timing or waiting spawn the cycle instead of blocking on it, then move the manual clock or
 * release the sync gate by hand.
 */
#include "kestravon/sync/sync_cycle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <set>

#include "kestravon/activity_journal/activity_journal.h"
#include "kestravon/sync/project_snapshots.h"
#include "kestravon/sync/sync_loop.h"
#include "kestravon/testing/fault_ops.h"
#include "sync_cycle_test_support.h"

namespace kestravon::sync {
namespace {

using namespace std::chrono_literals;
using dev_sync::DevelopmentSyncErrorKind;
using kestravon::testing::eventually;
using mapped_sync::MappedSyncError;
using mapped_sync::MappedSyncOutcome;
using testing::git_failure;
using testing::id_of;
using testing::result_of;
using testing::ScriptedMappedSync;

// GoogleTest builds a new fixture for each test, so registry, script, clock and feed start fresh
// there. Cases looped over inside one test share them, and the call count and the feed keep
// growing from case to case.
class SyncCycleTest : public testing::SyncWorld, public ::testing::Test {
  protected:
    // Blocks until the cycle has ended. A cycle that would sleep on the manual clock or wait for a
    // gate held by the test must go through `io_.spawn`, or the test would wait for itself.
    SyncCycleResult cycle(std::optional<std::string> workspace,
                          Interactive interactive = Interactive::Yes) {
        return io_.run([this, workspace, interactive] {
            return run_sync_cycle(*context_, workspace, interactive);
        });
    }
    // Lets a success be compared with an expected code: the assertion then fails with a readable
    // text, where `error()` on a result holding a value would be undefined.
    static std::string code_of(const SyncCycleResult& r) {
        return r ? std::string("(success)") : r.error().code;
    }
};

// Three failures use up the attempts. They fall at 0 ms, 350 ms and 350 + 1200 = 1550 ms of the
// case, and the third is answered without another sleep.
TEST_F(SyncCycleTest, TransientFailuresAreRetriedAfter350MsAndThen1200Ms) {
    struct Case {
        const char* name;
        bool named;    // the project is requested by its identifier
        bool waiting;  // it waited with staged conflicts before the cycle
        // The code the caller gets once the attempts are used up. A project that already waited
        // with staged conflicts answers with that state and not with the network failure.
        const char* answer;
    };
    const Case cases[] = {
        {"named", true, false, "sync_network_unavailable"},
        {"waiting", true, true, "sync_conflicts_staged"},
        {"active project", false, false, "sync_network_unavailable"},
    };
    // Active for all three cases, since the last one passes no identifier and has to find the
    // project this way.
    add_project(1, store::MakeActive::Yes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The script counts calls over the whole test, so each case measures from its own start:
        // 0, 3 and 6.
        const std::size_t before = script_.count();
        // One failure per attempt. With fewer, a later attempt would take the default "unchanged"
        // and the cycle would succeed.
        for (int i = 0; i < 3; ++i) {
            script_.script(git_failure(DevelopmentSyncErrorKind::NetworkUnavailable));
        }
        set_entry(1, c.waiting ? ProjectSyncSnapshot{std::nullopt, SyncState::Attention,
                                                     "sync_conflicts_staged", true}
                               : ProjectSyncSnapshot{});
        std::optional<std::string> workspace;
        if (c.named) {
            workspace = id_of(1);
        }
        auto running = io_.spawn(
            [this, workspace] { return run_sync_cycle(*context_, workspace, Interactive::Yes); });

        // The retry label is published when the caller named the project. A cycle for the active
        // project retries without showing progress.
        const std::optional<SyncProgress> first =
            c.named ? std::optional(SyncProgress{id_of(1), SyncStage::AuthorizingGithub,
                                                 SyncLabel::FirstRetry})
                    : std::nullopt;
        const std::optional<SyncProgress> last =
            c.named ? std::optional(SyncProgress{id_of(1), SyncStage::AuthorizingGithub,
                                                 SyncLabel::LastRetry})
                    : std::nullopt;
        // The sleep must have begun before the clock moves, or the advance would pass before the
        // delay starts counting.
        ASSERT_TRUE(sleeping());
        EXPECT_EQ(script_.count(), before + 1);
        EXPECT_EQ(progress(), first);
        // Each attempt clears the project's code when it begins and shows it "syncing".
        EXPECT_EQ(entry(1)->state, SyncState::Syncing);
        EXPECT_FALSE(entry(1)->code);
        // 349 ms leave the sleeper in place and one more wakes it, which pins the delay to 350 ms
        // exactly.
        clock_->advance(349ms);
        EXPECT_EQ(clock_->sleepers(), 1u);
        clock_->advance(1ms);
        // The second call shows that the first sleep is over, so the sleeper awaited next is the
        // one of the second delay. The call is counted before its failure is handled, so the count
        // alone would be too early a moment to advance.
        ASSERT_TRUE(eventually([&] { return script_.count() == before + 2; }));
        ASSERT_TRUE(sleeping());
        EXPECT_EQ(progress(), last);
        // The same edge for the second delay: 1199 ms are too few, 1200 ms start the last attempt.
        clock_->advance(1199ms);
        EXPECT_EQ(clock_->sleepers(), 1u);
        clock_->advance(1ms);

        auto result = running.get();
        EXPECT_EQ(code_of(result), c.answer);
        EXPECT_EQ(script_.count(), before + 3);
        EXPECT_EQ(progress(), std::nullopt);
        // The mapped sync ran with the stage published before it, and the stored token.
        EXPECT_EQ(
            script_.calls().back().progress,
            (SyncProgress{id_of(1), SyncStage::SynchronizingFiles, SyncLabel::SynchronizingFiles}));
        EXPECT_EQ(script_.calls().back().token, testing::kAccessToken);
    }
}

TEST_F(SyncCycleTest, ARemoteOnlyProjectEndsAtOnceAndIsPaused) {
    add_remote_only(1);
    // Progress is a single slot shared by all projects. Here it still shows project 9, and the
    // cycle of project 1 has to clear it as well.
    set_sync_progress(*context_->enablement, id_of(9), SyncStage::SynchronizingFiles,
                      SyncLabel::SynchronizingFiles);
    EXPECT_EQ(code_of(cycle(id_of(1))), "sync_remote_only");
    // The caller gets a code, but the entry stores none: being remote-only is kept as a state, not
    // as a failure.
    EXPECT_EQ(entry(1),
              (ProjectSyncSnapshot{std::nullopt, SyncState::RemoteOnly, std::nullopt, true}));
    EXPECT_EQ(progress(), std::nullopt);
    EXPECT_EQ(script_.count(), 0u);
}

// The runner's exception must become an ordinary failure code instead of leaving the coroutine,
// with the cleanup done on that path too.
TEST_F(SyncCycleTest, AThrowingMappedSyncFailsTheCycleAndFreesTheGate) {
    add_project(1);
    script_.script(ScriptedMappedSync::Throw{});
    EXPECT_EQ(code_of(cycle(id_of(1))), "sync_failed");
    // A value means the gate could be taken again, so the cycle gave it up although the runner
    // threw.
    EXPECT_TRUE(context_->setup->try_sync_gate().has_value());
    EXPECT_EQ(progress(), std::nullopt);
}

TEST_F(SyncCycleTest, WithoutAReviewTheRecordTakesTheDefaultsOfItsOutcome) {
    struct Case {
        MappedSyncOutcome outcome;
        const char* kind;
        const char* title;
        ProjectSyncSnapshot entry;
    };
    // A default snapshot is the verified state: not paused, with no code and no issue.
    const ProjectSyncSnapshot verified{};
    // Staged incoming changes are a success for the caller, yet the entry asks for attention and
    // is paused until the user has dealt with them.
    const ProjectSyncSnapshot staged{std::nullopt, SyncState::Attention, "sync_conflicts_staged",
                                     true};
    const Case cases[] = {
        {MappedSyncOutcome::Unchanged, "sync_checked", "已检查，没有新变化", verified},
        {MappedSyncOutcome::Uploaded, "sync_completed", "文件已安全同步", verified},
        {MappedSyncOutcome::Downloaded, "sync_completed", "文件已安全同步", verified},
        {MappedSyncOutcome::UploadedAndDownloaded, "sync_completed", "文件已安全同步", verified},
        {MappedSyncOutcome::IncomingStaged, "incoming_staged", "发现需要核对的远端变化", staged},
    };
    add_project(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // A paused entry with an old failure and file issue: a success decides them anew.
        set_entry(1, ProjectSyncSnapshot{SyncIssueSnapshot{"big.bin", "files", "项目资料", 9,
                                                           std::nullopt, std::nullopt},
                                         SyncState::Attention, "sync_file_too_large", true});
        script_.script(result_of(c.outcome, "同步了 1 个文件", "abc123"));
        auto result = cycle(id_of(1));
        ASSERT_TRUE(result) << code_of(result);
        EXPECT_EQ(result->outcome, c.outcome);
        EXPECT_EQ(entry(1), c.entry);
        EXPECT_EQ(progress(), std::nullopt);

        // The feed is ordered newest first, so the front is this case's record even though earlier
        // cases left theirs behind it.
        const ActivityView newest = feed().front();
        // Taken from the record and not from the clock, which stands still over the five cases:
        // later records are moved on by a millisecond each to keep their identifiers apart.
        const std::uint64_t millis = newest.occurred_at;
        EXPECT_EQ(newest.id, "sync-" + std::to_string(millis));
        EXPECT_EQ(newest.kind, c.kind);
        EXPECT_EQ(newest.workspace_id, id_of(1));
        EXPECT_EQ(newest.title, c.title);
        EXPECT_EQ(newest.summary, "同步了 1 个文件");
        EXPECT_EQ(newest.importance, change_review::ChangeImportance::Routine);
        EXPECT_EQ(newest.knowledge_status, change_review::KnowledgeStatus::NotApplicable);
        EXPECT_EQ(newest.sensitivity, change_review::SensitivityLevel::Normal);
        EXPECT_EQ(newest.generated_by, "system");
        EXPECT_EQ(newest.commit_id, "abc123");
        // Fails if any one of the three texts is set.
        EXPECT_FALSE(newest.business_impact || newest.engineering_impact || newest.risk);
        EXPECT_TRUE(newest.evidence.empty());
        EXPECT_EQ(newest.evidence_total, 0u);
        EXPECT_EQ(newest.coverage, change_review::ReviewCoverage{});
        // The journal holds what the feed holds.
        EXPECT_EQ(activity_journal::load(data_root(), id_of(1)).value(), feed());
    }
}

TEST_F(SyncCycleTest, RecordsOfOneMillisecondGetIdentifiersOfTheirOwn) {
    add_project(1);
    add_project(2);
    // The clock stands still: every record would carry the same milliseconds.
    script_.script(result_of(MappedSyncOutcome::Uploaded));
    script_.script(result_of(MappedSyncOutcome::Uploaded));
    script_.script(result_of(MappedSyncOutcome::Downloaded));
    ASSERT_TRUE(cycle(id_of(1)));
    ASSERT_TRUE(cycle(id_of(1)));
    // Identifiers are unique across projects, not just within one: this record of project 2
    // follows the two of project 1 and gets `now + 2`.
    ASSERT_TRUE(cycle(id_of(2)));
    // `kStart` in milliseconds: 1,800,000,000 s times 1000.
    const std::uint64_t now = 1'800'000'000'000;
    const auto records = feed();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].id, "sync-" + std::to_string(now + 2));
    EXPECT_EQ(records[1].id, "sync-" + std::to_string(now + 1));
    EXPECT_EQ(records[2].id, "sync-" + std::to_string(now));
    // The time moves along with the identifier, so the two still agree after the shift.
    EXPECT_EQ(records[0].occurred_at, now + 2);
}

TEST_F(SyncCycleTest, ARecordDatedFarAheadLeavesLaterRecordsIdentifiersOfTheirOwn) {
    add_project(1);
    const std::uint64_t now = 1'800'000'000'000;
    // 3,600,000 ms are one hour, well inside the day that is tolerated.
    const std::uint64_t hour_ahead = now + 3'600'000;
    auto journal_record = [](std::uint64_t at) {
        ActivityView view;
        view.id = "sync-" + std::to_string(at);
        view.kind = "sync_completed";
        view.workspace_id = id_of(1);
        view.title = "文件已安全同步";
        view.summary = "同步完成";
        view.generated_by = "system";
        view.occurred_at = at;
        return view;
    };
    // A hand-edited journal: one record at the largest time, one an hour ahead of the clock.
    const std::vector<ActivityView> edited = {
        journal_record(std::numeric_limits<std::uint64_t>::max()), journal_record(hour_ahead)};
    ASSERT_EQ(activity_journal::save(data_root(), id_of(1), edited),
              activity_journal::JournalSave::Saved);
    // Brings the edited records into the feed, where the next cycle looks for the times already
    // taken.
    ASSERT_TRUE(initialize_project_snapshots(*context_->enablement, data_root()));

    // Within a day ahead a time still counts; beyond, it is the clock's.
    std::vector<std::string> expected;
    // New records continue from the largest time that counts, giving `hour_ahead` + 1, + 2 and +
    // 3. Were the largest 64-bit value counted, adding one would wrap around to 0.
    for (std::uint64_t i = 1; i <= 3; ++i) {
        script_.script(
            result_of(i == 2 ? MappedSyncOutcome::Downloaded : MappedSyncOutcome::Uploaded));
        ASSERT_TRUE(cycle(id_of(1)));
        expected.push_back("sync-" + std::to_string(hour_ahead + i));
    }
    // A set drops duplicates, so five identifiers left from five records prove them all different.
    auto ids_of = [](const std::vector<ActivityView>& records) {
        std::set<std::string> ids;
        for (const ActivityView& r : records) {
            ids.insert(r.id);
        }
        return ids;
    };
    const std::vector<ActivityView> records = feed();
    ASSERT_EQ(records.size(), 5u);
    // Newest first, hence the reversed order. The places of the two edited records are left open.
    EXPECT_EQ((std::vector<std::string>{records[0].id, records[1].id, records[2].id}),
              (std::vector<std::string>{expected[2], expected[1], expected[0]}));

    // A restart rebuilds every record from the journal.
    SyncEnablement restarted;
    // A second, empty state filled from the disk alone. Sets are compared, so this checks that no
    // identifier is lost or changed, not the order.
    ASSERT_TRUE(initialize_project_snapshots(restarted, data_root()));
    EXPECT_EQ(ids_of((*restarted.snapshot.lock())->activities), ids_of(records));
    EXPECT_EQ(ids_of(records).size(), 5u);
}

TEST_F(SyncCycleTest, AFailedJournalSaveKeepsTheSuccess) {
    add_project(1);
    // A non-empty directory stands where the journal file belongs, so the save cannot put a file
    // there.
    std::filesystem::create_directories(journal(1) / "in-the-way");
    script_.script(result_of(MappedSyncOutcome::Uploaded));
    auto result = cycle(id_of(1));
    ASSERT_TRUE(result) << code_of(result);
    EXPECT_EQ(feed().size(), 1u);
    EXPECT_EQ(entry(1)->state, SyncState::Verified);
    // Still a directory: the save did fail, and the success above was not won by clearing the
    // obstacle.
    EXPECT_TRUE(std::filesystem::is_directory(journal(1)));
}

// The system refuses to read the journal this time (an I/O error): the rebuild leaves its
// records out of the feed, so a cycle must not replace the history the journal holds with the
// feed's records alone. Once a rebuild reads the journal again, the next save holds both.
TEST_F(SyncCycleTest, AJournalTheRebuildCouldNotReadIsNotWrittenOver) {
    add_project(1);
    ActivityView history;
    history.id = "sync-1700000000000";
    history.kind = "sync_completed";
    history.workspace_id = id_of(1);
    history.title = "文件已安全同步";
    history.summary = "同步完成";
    history.generated_by = "system";
    history.occurred_at = 1'700'000'000'000;
    ASSERT_EQ(activity_journal::save(data_root(), id_of(1), std::vector{history}),
              activity_journal::JournalSave::Saved);
    // The raw bytes are kept, so that even a rewrite with equal records in another form would be
    // noticed.
    const std::string stored = kestravon::testing::read_file(journal(1));

    // Makes reads fail from the first call on, for every call.
    kestravon::testing::FaultOps failing_reads(kestravon::testing::Op::Read, 0,
                                               kestravon::testing::kEveryCall);
    ASSERT_TRUE(initialize_project_snapshots(*context_->enablement, data_root(), failing_reads));
    // Without a read that really failed, the empty feed below would prove nothing.
    ASSERT_TRUE(failing_reads.injected());
    ASSERT_TRUE(feed().empty());
    script_.script(result_of(MappedSyncOutcome::Uploaded));
    ASSERT_TRUE(cycle(id_of(1)));
    EXPECT_EQ(kestravon::testing::read_file(journal(1)), stored) << "the history stays";
    // This record lives in memory alone. Its identifier is noted now, because the next cycle puts
    // a newer record in front.
    const std::string unsaved = feed().front().id;

    // This rebuild reads the history again and must also keep the unsaved record, otherwise the
    // list at the end would lack one of the two.
    ASSERT_TRUE(initialize_project_snapshots(*context_->enablement, data_root()));
    script_.script(result_of(MappedSyncOutcome::Downloaded));
    ASSERT_TRUE(cycle(id_of(1)));
    const auto saved = activity_journal::load(data_root(), id_of(1));
    ASSERT_TRUE(saved);
    std::vector<std::string> ids;
    for (const ActivityView& record : *saved) {
        ids.push_back(record.id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{feed().front().id, unsaved, history.id}));
}

TEST_F(SyncCycleTest, ACycleRemovesTheCopyAKilledLayoutUpgradeLeft) {
    add_project(1);
    const std::filesystem::path folder = data_root::ProjectFolder(data_root(), id_of(1)).path();
    // The leftover lies beside the real `repo`, which the cycle must leave alone.
    std::filesystem::create_directories(folder / ".layout-repository-Ab12Cd" / "repo" / ".git");
    std::filesystem::create_directories(folder / "repo");
    script_.script(result_of(MappedSyncOutcome::Unchanged));
    ASSERT_TRUE(cycle(id_of(1)));
    EXPECT_FALSE(std::filesystem::exists(folder / ".layout-repository-Ab12Cd"));
    EXPECT_TRUE(std::filesystem::exists(folder / "repo"));
}

TEST_F(SyncCycleTest, AUsersCycleWaitsForTheGateWhileALoopCycleGivesUp) {
    add_project(1);
    const ProjectSyncSnapshot before{std::nullopt, SyncState::Attention, "sync_timed_out", false};
    set_entry(1, before);
    // Taken before either cycle starts, so neither can slip through.
    auto held = context_->setup->try_sync_gate();
    ASSERT_TRUE(held);

    auto user = io_.spawn([this] { return run_sync_cycle(*context_, id_of(1), Interactive::Yes); });
    // Once the user's cycle is queued, the loop's cycle below meets a gate that is both held and
    // waited for.
    ASSERT_TRUE(eventually([this] { return context_->setup->sync_gate().waiting() == 1; }));
    // `cycle` blocks and the gate is freed further down, so a loop cycle that waited would hang
    // here instead of failing.
    EXPECT_EQ(code_of(cycle(id_of(1), Interactive::No)), "sync_in_progress");
    // Neither the waiting cycle nor the one that gave up may touch the entry or the progress
    // before holding the gate.
    EXPECT_EQ(entry(1), before);
    EXPECT_EQ(progress(), std::nullopt);
    EXPECT_EQ(script_.count(), 0u);

    held->unlock();
    EXPECT_TRUE(user.get());
    // One call, the user's: the loop's cycle did not come back for a later try.
    EXPECT_EQ(script_.count(), 1u);
    EXPECT_EQ(entry(1), ProjectSyncSnapshot{});
}

// Here the gate is free and the mapped sync itself reports the clash. By then the attempt has
// marked the entry "syncing", so the earlier entry has to be put back.
TEST_F(SyncCycleTest, AWorktreeHeldByAnotherRunLeavesTheEntryAsItWas) {
    add_project(1);
    add_project(2);
    const ProjectSyncSnapshot before{std::nullopt, SyncState::Attention, "sync_io_failed", true};
    set_entry(1, before);
    script_.script(git_failure(DevelopmentSyncErrorKind::SyncInProgress));
    // This failure is not retried: a second attempt would find the script empty, take "unchanged"
    // and succeed.
    EXPECT_EQ(code_of(cycle(id_of(1))), "sync_in_progress");
    EXPECT_EQ(entry(1), before);
    EXPECT_EQ(progress(), std::nullopt);

    // A project without an entry gets none.
    script_.script(git_failure(DevelopmentSyncErrorKind::SyncInProgress));
    // Putting back also covers absence: the entry made for the attempt is removed again.
    EXPECT_EQ(code_of(cycle(id_of(2))), "sync_in_progress");
    EXPECT_EQ(entry(2), std::nullopt);
}

TEST_F(SyncCycleTest, AFileTooLargeStoresItsIssueAndOtherFailuresClearIt) {
    add_project(1);
    script_.script(testing::too_large("video.mov"));
    EXPECT_EQ(code_of(cycle(id_of(1))), "sync_file_too_large");
    ASSERT_TRUE(entry(1)->issue);
    EXPECT_EQ(entry(1)->issue->path, "video.mov");

    // A different failure replaces the code and must drop the old issue, or the entry would still
    // point at `video.mov`.
    script_.script(git_failure(DevelopmentSyncErrorKind::ReauthorizationRequired));
    EXPECT_EQ(code_of(cycle(id_of(1))), "sync_reauthorization_required");
    EXPECT_FALSE(entry(1)->issue);
}

// Each step repairs the previous obstacle or goes past it, which shows the order of the checks: a
// project to sync, its folder, then the token.
TEST_F(SyncCycleTest, TheProjectAndTheTokenDecideEarlyFailures) {
    EXPECT_EQ(code_of(cycle(std::nullopt)), "sync_not_configured");
    EXPECT_EQ(code_of(cycle(id_of(5))), "workspace_not_found");

    add_project(1);
    // The folder is empty, so a plain `remove` is enough.
    std::filesystem::remove(home() / "folder-1");
    EXPECT_EQ(code_of(cycle(id_of(1))), "sync_shared_files_unavailable");
    // The entry exists but holds no code: the caller alone learns of the missing folder.
    EXPECT_FALSE(entry(1)->code);

    // With the folder back, the missing credential is the next thing to stop the cycle.
    std::filesystem::create_directories(home() / "folder-1");
    static_cast<void>(
        keychain_->remove(github_account::kCredentialService, github_account::kCredentialAccount));
    EXPECT_EQ(code_of(cycle(id_of(1))), "github_connection_failed");
    // None of the four failures got as far as the mapped sync.
    EXPECT_EQ(script_.count(), 0u);
}

TEST_F(SyncCycleTest, WithoutANamedProjectOnlyTheActiveProjectsOwnMarkerCounts) {
    // Project 1 has the smallest identifier and waits for the user; project 2 is active.
    add_project(1);
    add_project(2, store::MakeActive::Yes);
    const ProjectSyncSnapshot waiting{std::nullopt, SyncState::Attention, "sync_conflicts_staged",
                                      true};
    set_entry(1, waiting);
    set_entry(2, ProjectSyncSnapshot{});
    script_.script(git_failure(DevelopmentSyncErrorKind::UnsafeFile));
    // The start-up sync names no project and returns no result to check, so the entries have to
    // show what it did.
    io_.run([this] { return startup_sync_task(context_); });
    EXPECT_EQ(entry(1), waiting);
    // Had the marker of project 1 counted, this code would be "sync_conflicts_staged".
    EXPECT_EQ(entry(2),
              (ProjectSyncSnapshot{std::nullopt, SyncState::Attention, "sync_unsafe_file", true}));
}

// While a cycle waits for the gate, another sync may switch or remove the active project, or
// settle the changes a project waited with. What counts is what the cycle finds once it holds
// the gate: the project then active, and its own entry then.
TEST_F(SyncCycleTest, TheProjectIsTheOneFoundUnderTheGate) {
    struct Case {
        const char* name;
        // A plain function pointer is enough since the lambdas capture nothing. It runs while the
        // start-up sync is queued at the gate.
        void (*meanwhile)(SyncCycleTest&);
    };
    const ProjectSyncSnapshot waiting{std::nullopt, SyncState::Attention, "sync_conflicts_staged",
                                      true};
    const ProjectSyncSnapshot unsafe{std::nullopt, SyncState::Attention, "sync_unsafe_file", true};
    // Either change leaves project 2 as the active one, so both cases expect the same entries.
    const Case cases[] = {
        {"another project made active",
         [](SyncCycleTest& t) { ASSERT_TRUE(t.registry().set_active(id_of(2))); }},
        {"the active project removed",
         [](SyncCycleTest& t) { ASSERT_TRUE(t.registry().remove_workspace(id_of(1))); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Also restores project 1 for a case that follows its removal; the explicit `set_active`
        // below then fixes the starting point whatever the case before left.
        add_project(1, store::MakeActive::Yes);
        add_project(2);
        ASSERT_TRUE(registry().set_active(id_of(1)));
        set_entry(1, waiting);
        set_entry(2, ProjectSyncSnapshot{});
        script_.script(git_failure(DevelopmentSyncErrorKind::UnsafeFile));
        auto held = context_->setup->try_sync_gate();
        ASSERT_TRUE(held);
        auto startup = io_.spawn([this] { return startup_sync_task(context_); });
        // The change must come after the cycle has queued. Made earlier, it would pass even if the
        // cycle chose its project before waiting.
        ASSERT_TRUE(eventually([this] { return context_->setup->sync_gate().waiting() == 1; }));
        c.meanwhile(*this);
        held->unlock();
        startup.get();
        EXPECT_EQ(entry(1), waiting) << "the project the cycle did not run";
        EXPECT_EQ(entry(2), unsafe) << "the project it ran answers its own failure";
    }

    // A named project whose waiting changes were settled while the cycle waited.
    set_entry(2, waiting);
    script_.script(git_failure(DevelopmentSyncErrorKind::UnsafeFile));
    auto held = context_->setup->try_sync_gate();
    ASSERT_TRUE(held);
    auto user = io_.spawn([this] { return run_sync_cycle(*context_, id_of(2), Interactive::Yes); });
    ASSERT_TRUE(eventually([this] { return context_->setup->sync_gate().waiting() == 1; }));
    // The marker is gone before the cycle gets the gate. A cycle that had remembered it from its
    // start would answer "sync_conflicts_staged".
    set_entry(2, ProjectSyncSnapshot{});
    held->unlock();
    EXPECT_EQ(code_of(user.get()), "sync_unsafe_file");
}

TEST_F(SyncCycleTest, AFailedStartUpSyncWithoutAnActiveProjectRecordsNothing) {
    // An entry without a registered project: a start-up sync that has no project to run must not
    // put its failure on whatever entry it finds.
    set_entry(1, ProjectSyncSnapshot{});
    io_.run([this] { return startup_sync_task(context_); });
    EXPECT_EQ(entry(1), ProjectSyncSnapshot{});
}

}  // namespace
}  // namespace kestravon::sync
