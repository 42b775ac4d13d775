/*
 * Exercises initialize_project_snapshots, which rebuilds the in-memory state from the project
 * list, the journals and the staged batches on disk. The tests lay out a data root through Home,
 * run the rebuild on a SyncEnablement that may hold entries already, and compare a copy of the
 * resulting snapshot. Where the state is seeded by hand, an inner block releases the lock before
 * the rebuild needs it. Several tests rebuild more than once, because a repeated run must keep the
 * entries it finds.
 */
#include "kestravon/sync/project_snapshots.h"

#include <gtest/gtest.h>

#include <functional>

#include "sync_test_support.h"

namespace kestravon::sync {
namespace {

using kestravon::testing::write_file;
using testing::Home;
using testing::poison;
using testing::project_id;
using testing::record;

// A default entry is the healthy one: verified, with no issue, no code and no pause.
const ProjectSyncSnapshot kVerified{};
const ProjectSyncSnapshot kStaged{std::nullopt, SyncState::Attention, "sync_conflicts_staged",
                                  true};

// Returns a copy, so the lock is released on return and later checks or rebuilds can take it
// again. If the lock yields no state, the expectation fails and an empty snapshot stands in, which
// avoids dereferencing nothing.
SyncSnapshot snapshot_of(SyncEnablement& enablement) {
    auto state = enablement.snapshot.lock();
    EXPECT_TRUE(state);
    return state ? **state : SyncSnapshot{};
}

std::vector<std::string> feed_ids(const SyncSnapshot& snapshot) {
    std::vector<std::string> ids;
    for (const ActivityView& view : snapshot.activities) {
        ids.push_back(view.id);
    }
    return ids;
}

// ASSERT_TRUE needs a function returning void, and it leaves only this helper: after a failed
// rebuild the calling test still runs its remaining checks.
void initialize(SyncEnablement& enablement, const Home& home) {
    auto done = initialize_project_snapshots(enablement, home.data_root());
    ASSERT_TRUE(done) << error_code(done.error());
}

TEST(InitializeProjectSnapshots, NothingRegistered) {
    Home home;
    SyncEnablement enablement;
    // The data root does not exist yet, and the rebuild takes that as an empty project list, not
    // as an error.
    initialize(enablement, home);
    SyncSnapshot snapshot = snapshot_of(enablement);
    EXPECT_TRUE(snapshot.projects.empty());
    EXPECT_TRUE(snapshot.activities.empty());
    EXPECT_FALSE(std::filesystem::exists(home.data_root())) << "the rebuild creates nothing";
}

TEST(InitializeProjectSnapshots, FailuresBeforeTheLockLeaveTheStateAsItWas) {
    SyncEnablement enablement;
    {
        auto state = enablement.snapshot.lock();
        ASSERT_TRUE(state);
        (*state)->projects[project_id(1)] = kStaged;
        (*state)->activities.push_back(record("kept", project_id(1)));
    }
    {
        // A damaged list is restored by the load; a data root that is no folder cannot be read.
        Home home;
        // The data root itself becomes a regular file, so the project list below it cannot be
        // read.
        write_file(home.data_root(), "not a folder");
        auto failed = initialize_project_snapshots(enablement, home.data_root());
        ASSERT_FALSE(failed);
        EXPECT_EQ(error_code(failed.error()), "sync_configuration_invalid");
    }
    SyncSnapshot snapshot = snapshot_of(enablement);
    // The count and the feed together show that the failed rebuild neither cleared nor added
    // anything.
    EXPECT_EQ(snapshot.projects.size(), 1u);
    EXPECT_EQ(feed_ids(snapshot), std::vector<std::string>{"kept"});
}

// A new entry waits for the user exactly when a staged batch does: the journal's records say
// what happened once, and its last save may have failed.
TEST(InitializeProjectSnapshots, StagedFlagFromTheBatchesOnDisk) {
    // A case arranges the disk of one registered project and says whether its new entry must be
    // the staged one. The label is printed on failure, since all cases share one assertion.
    struct Case {
        const char* what;
        std::function<void(Home&, const std::string&)> arrange;
        bool staged;
    };
    const auto incoming = [](const Home& home, const std::string& id) {
        return data_root::ProjectFolder(home.data_root(), id).incoming();
    };
    const Case cases[] = {
        {"no incoming folder", [](Home&, const std::string&) {}, false},
        {"a staged batch", [](Home& home, const std::string& id) { home.write_staged_batch(id); },
         true},
        {"one of two batches",
         [&](Home& home, const std::string& id) {
             // The second folder is empty, so a single batch with a manifest is enough, whatever
             // lies beside it.
             home.write_staged_batch(id, "batch-Zz99Yy");
             std::filesystem::create_directories(incoming(home, id) / "batch-Ab12Cd");
         },
         true},
        {"a batch whose copies failed, without manifest",
         [&](Home& home, const std::string& id) {
             // The manifest is what makes a folder count as a staged batch; a files folder alone
             // does not.
             std::filesystem::create_directories(incoming(home, id) / "batch-Ab12Cd" / "files");
         },
         false},
        {"a manifest that is no file",
         [&](Home& home, const std::string& id) {
             // Creates a directory called manifest.json, so a check for mere existence would
             // wrongly pass here.
             std::filesystem::create_directories(incoming(home, id) / "batch-Ab12Cd" /
                                                 "manifest.json");
         },
         false},
        {"a file of a batch's name",
         [&](Home& home, const std::string& id) {
             write_file(incoming(home, id) / "batch-Ab12Cd", "[]");
         },
         false},
        {"another folder with a manifest",
         [&](Home& home, const std::string& id) {
             // The manifest is a proper file, but the folder's name is not that of a batch, so it
             // must be passed over.
             write_file(incoming(home, id) / "kept" / "manifest.json", "[]");
         },
         false},
        {"a link to a batch",
         [&](Home& home, const std::string& id) {
             // The real folder has a manifest but the wrong name, and the link has the right name
             // but is no real folder. The result is false only if both are turned down.
             home.write_staged_batch(id, "elsewhere");
             std::filesystem::create_directory_symlink(incoming(home, id) / "elsewhere",
                                                       incoming(home, id) / "batch-Ab12Cd");
         },
         false},
        {"a journal ending in a staged record, no batch",
         [](Home& home, const std::string& id) {
             // The newest record says staged, yet nothing waits on disk: a rebuild that trusted
             // the journal would pause this project for no reason.
             home.write_journal(
                 id, {record("b", id, "incoming_staged", 5), record("a", id, "sync_completed", 4)});
         },
         false},
        {"a batch after a journal ending in a completed record",
         [](Home& home, const std::string& id) {
             // The reverse of the case above: the journal ends in a success, but the batch on disk
             // decides.
             home.write_journal(
                 id, {record("b", id, "sync_completed", 6), record("a", id, "incoming_staged", 5)});
             home.write_staged_batch(id);
         },
         true},
    };
    const std::string id = project_id(1);
    for (const Case& c : cases) {
        // A fresh home for each case, so files arranged by one cannot decide the next.
        Home home;
        home.add_local(id);
        c.arrange(home, id);
        SyncEnablement enablement;
        initialize(enablement, home);
        // The first run makes the entry and the second finds it there; both must lead to the same
        // result.
        initialize(enablement, home);
        EXPECT_EQ(snapshot_of(enablement).projects.at(id), c.staged ? kStaged : kVerified)
            << c.what;
    }
}

TEST(InitializeProjectSnapshots, AnEntryWithACodeOrAnExistingEntryKeepsItsState) {
    Home home;
    const std::string failing = project_id(1);
    const std::string syncing = project_id(2);
    for (const std::string& id : {failing, syncing}) {
        home.add_local(id);
        // The journal and the batch both speak for a staged state, so only the entries seeded
        // below can account for a different result.
        home.write_journal(id, {record("s-" + id, id, "incoming_staged", 5)});
        home.write_staged_batch(id);
    }
    SyncEnablement enablement;
    // Not paused, unlike a staged entry, so the comparison would also notice a rebuild that
    // changed just the flag.
    const ProjectSyncSnapshot timed_out{std::nullopt, SyncState::Attention, "sync_timed_out",
                                        false};
    const ProjectSyncSnapshot running{std::nullopt, SyncState::Syncing, std::nullopt, false};
    {
        auto state = enablement.snapshot.lock();
        ASSERT_TRUE(state);
        (*state)->projects[failing] = timed_out;
        (*state)->projects[syncing] = running;
    }
    initialize(enablement, home);
    SyncSnapshot snapshot = snapshot_of(enablement);
    EXPECT_EQ(snapshot.projects.at(failing), timed_out);
    EXPECT_EQ(snapshot.projects.at(syncing), running)
        << "the batches on disk speak only for entries the rebuild makes";
}

TEST(InitializeProjectSnapshots, AnUnreadableRecordMarksItsProjectAndTheOthersGoOn) {
    Home home;
    const std::string healthy = project_id(1);
    const std::string damaged = project_id(2);
    const std::string staged = project_id(3);
    for (const std::string& id : {healthy, damaged, staged}) {
        home.add_local(id);
    }
    home.write_journal(healthy, {record("h", healthy, "sync_completed", 4)});
    // This journal stays readable although the project's own record does not. Its time, 5, is
    // later than the 4 above, so "d" comes before "h" in the feed.
    home.write_journal(damaged, {record("d", damaged, "sync_completed", 5)});
    for (const std::string& id : {damaged, staged}) {
        const auto file = home.data_root() / "workspaces" / id / "workspace.json";
        // The record is moved aside and a link to it takes its place. The relative target resolves
        // in the same folder and the content is intact, so it is the link itself that makes the
        // record unreadable to the rebuild.
        std::filesystem::rename(file, file.parent_path() / "elsewhere.json");
        std::filesystem::create_symlink("elsewhere.json", file);
    }
    SyncEnablement enablement;
    {
        auto state = enablement.snapshot.lock();
        ASSERT_TRUE(state);
        (*state)->projects[staged] = kStaged;
    }
    initialize(enablement, home);
    // On the second run the damaged project already has an entry with a code, which must come out
    // unchanged.
    initialize(enablement, home);
    const SyncSnapshot snapshot = snapshot_of(enablement);
    EXPECT_EQ(snapshot.projects.at(healthy), kVerified);
    EXPECT_EQ(snapshot.projects.at(damaged),
              (ProjectSyncSnapshot{std::nullopt, SyncState::Attention, "sync_configuration_invalid",
                                   true}));
    EXPECT_EQ(snapshot.projects.at(staged), kStaged) << "a staged marker stays";
    EXPECT_EQ(feed_ids(snapshot), (std::vector<std::string>{"d", "h"}));
}

TEST(InitializeProjectSnapshots, RemoteOnlyProjectsArePausedWithoutCode) {
    Home home;
    const std::string remote = project_id(1);
    home.add_remote_only(remote);
    SyncEnablement enablement;
    // An issue that must outlive the change to remote-only, which drops the code and sets the
    // pause.
    SyncIssueSnapshot issue{"a.bin", "files", "项目资料", 9, std::nullopt, std::nullopt};
    {
        auto state = enablement.snapshot.lock();
        ASSERT_TRUE(state);
        (*state)->projects[remote] =
            ProjectSyncSnapshot{issue, SyncState::Attention, "sync_timed_out", false};
    }
    initialize(enablement, home);
    EXPECT_EQ(snapshot_of(enablement).projects.at(remote),
              (ProjectSyncSnapshot{issue, SyncState::RemoteOnly, std::nullopt, true}))
        << "the issue stays";

    // Without an earlier entry the rebuild makes one of the same state, this time with no issue to
    // carry over.
    SyncEnablement fresh;
    initialize(fresh, home);
    EXPECT_EQ(snapshot_of(fresh).projects.at(remote),
              (ProjectSyncSnapshot{std::nullopt, SyncState::RemoteOnly, std::nullopt, true}));
}

TEST(InitializeProjectSnapshots, UnregisteredProjectsAreDropped) {
    Home home;
    const std::string kept = project_id(1);
    const std::string gone = project_id(2);
    home.add_local(kept);
    home.add_local(gone);
    // The first rebuild takes this record into the feed, so the second one has something to remove
    // along with the project.
    home.write_journal(gone, {record("g", gone, "sync_completed", 3)});
    SyncEnablement enablement;
    initialize(enablement, home);
    {
        // Adds a record that belongs to no project and a progress that names the project about to
        // go, to show what the cleanup must leave alone.
        auto state = enablement.snapshot.lock();
        ASSERT_TRUE(state);
        (*state)->activities.push_back(record("unowned", std::nullopt, "daemon_note", 1));
        (*state)->progress =
            SyncProgress{gone, SyncStage::SynchronizingFiles, SyncLabel::SynchronizingFiles};
    }
    home.remove(gone);
    initialize(enablement, home);
    SyncSnapshot snapshot = snapshot_of(enablement);
    EXPECT_EQ(snapshot.projects.size(), 1u);
    EXPECT_TRUE(snapshot.projects.contains(kept));
    EXPECT_EQ(feed_ids(snapshot), std::vector<std::string>{"unowned"})
        << "records without a project stay";
    EXPECT_TRUE(snapshot.progress) << "the progress is never touched";
}

TEST(InitializeProjectSnapshots, RecordsAreAddedOnceByIdThenSortedAndCut) {
    Home home;
    const std::string a = project_id(1);
    const std::string b = project_id(2);
    home.add_local(a);
    home.add_local(b);
    // Sixty records each, times 1000 down to 941 in both: equal times pair up.
    std::vector<ActivityView> journal_a;
    std::vector<ActivityView> journal_b;
    for (int i = 0; i < 60; ++i) {
        const auto time = static_cast<std::uint64_t>(1000 - i);
        journal_a.push_back(record("a-" + std::to_string(i), a, "sync_completed", time));
        journal_b.push_back(record("b-" + std::to_string(i), b, "sync_completed", time));
    }
    // The same id in both journals, and one the feed already holds.
    journal_b[59].id = "a-0";
    home.write_journal(a, journal_a);
    home.write_journal(b, journal_b);

    SyncEnablement enablement;
    {
        // The feed's "a-1" has time 1 while the journal's copy has 999, so the position of "a-1"
        // tells which of the two was kept.
        auto state = enablement.snapshot.lock();
        ASSERT_TRUE(state);
        (*state)->activities.push_back(record("a-1", a, "sync_completed", 1));
    }
    initialize(enablement, home);
    SyncSnapshot snapshot = snapshot_of(enablement);
    // Before the cut there are 119 records: the feed's own one, 59 new from the first journal,
    // which loses "a-1", and 59 from the second, which loses its repeated "a-0".
    ASSERT_EQ(snapshot.activities.size(), 100u);
    // Of equal times the feed keeps the order of arrival: project a before project b. The
    // feed's own "a-1" (time 1) wins over the journal's and falls behind the hundred newest;
    // b's "a-0" is not added a second time.
    std::vector<std::string> expected;
    for (int i = 0; i < 50; ++i) {
        if (i != 1) {
            expected.push_back("a-" + std::to_string(i));
        }
        expected.push_back("b-" + std::to_string(i));
    }
    // The loop gives 49 records of a and 50 of b, so the hundredth is the first one of time 950.
    expected.push_back("a-50");
    EXPECT_EQ(feed_ids(snapshot), expected);

    // Once the cut dropped the feed's own "a-1", the journal's copy (time 999) comes in.
    initialize(enablement, home);
    // The late "a-1" shares time 999 with "b-1", which is already in the feed, and so lands behind
    // it: a-0, b-0, b-1, a-1. That pushes "a-50" over the limit of a hundred and off the end.
    expected.insert(expected.begin() + 3, "a-1");
    expected.pop_back();
    EXPECT_EQ(feed_ids(snapshot_of(enablement)), expected);
    initialize(enablement, home);
    EXPECT_EQ(feed_ids(snapshot_of(enablement)), expected) << "a further rebuild adds nothing";
}

TEST(InitializeProjectSnapshots, AnUnusableJournalCountsAsEmpty) {
    Home home;
    const std::string id = project_id(1);
    home.add_local(id);
    // This is not valid JSON. The rebuild still succeeds and the project stays verified; just its
    // history is missing.
    write_file(home.data_root() / "workspaces" / id / "activity.json", "[{]");
    SyncEnablement enablement;
    initialize(enablement, home);
    SyncSnapshot snapshot = snapshot_of(enablement);
    EXPECT_EQ(snapshot.projects.at(id), kVerified);
    EXPECT_TRUE(snapshot.activities.empty());
}

TEST(InitializeProjectSnapshots, PoisonedStateIsUnavailable) {
    Home home;
    home.add_local(project_id(1));
    SyncEnablement enablement;
    // The data root is in order, so the error can come only from the state's lock and must differ
    // from the code for unreadable configuration.
    poison(enablement);
    auto failed = initialize_project_snapshots(enablement, home.data_root());
    ASSERT_FALSE(failed);
    EXPECT_EQ(error_code(failed.error()), "sync_unavailable");
}

}  // namespace
}  // namespace kestravon::sync
