/*
 * Checks that WorkspaceConfigStore keeps one record in a folder as workspace.json and never loses
 * it during a save. A save goes through a temporary file and moves the old record to
 * workspace.json.backup before the new one takes its place; load falls back to that backup when
 * the record is missing. The plain cases put files in place by hand and compare contents, modes
 * and error kinds. The fault cases pass replacement file operations to the store before saving,
 * then read the folder through a second store without them, so the verdict rests on what is on
 * disk.
 */
#include "kestravon/store/workspace_config_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "kestravon/testing/fault_ops.h"
#include "kestravon/testing/sample_projects.h"
#include "kestravon/testing/temp_dir.h"
#include "kestravon/testing/unprivileged.h"

namespace kestravon::store {
namespace {

using testing::FaultOps;
using testing::mode_of;
using testing::Op;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Records made here differ only in their display name, so the name alone tells which one survived
// a save.
WorkspaceConfig record(const std::string& name) {
    WorkspaceConfig c = testing::sample_project();
    c.display_name = name;
    return c;
}

std::string encoded(const WorkspaceConfig& c) {
    return encode_workspace_config(c).value();
}

// Unwraps two layers: the result may be an error, and a successful result may hold no record. Both
// become nullopt, so tests that must tell them apart call load() directly.
std::optional<std::string> loaded_name(const WorkspaceConfigStore& store) {
    auto loaded = store.load();
    if (!loaded || !*loaded) {
        return std::nullopt;
    }
    return (*loaded)->display_name;
}

TEST(WorkspaceConfigStore, EmptyOrMissingFolderHasNoRecord) {
    TempDir tmp;
    // A missing record is a success that holds nothing, not an error, and the same goes for a
    // missing folder. Loading must not create that folder either.
    EXPECT_EQ(WorkspaceConfigStore(tmp.path()).load().value(), std::nullopt);
    EXPECT_EQ(WorkspaceConfigStore(tmp / "missing").load().value(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(tmp / "missing"));
}

TEST(WorkspaceConfigStore, SaveThenLoadWithPrivateModes) {
    TempDir tmp;
    // Both levels are missing at first, so the save has to create the parent as well.
    const auto folder = tmp / "workspaces" / "w";
    WorkspaceConfigStore store(folder);
    ASSERT_TRUE(store.save(record("One")).has_value());
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "workspace.json"), 0600u);
    EXPECT_EQ(read_file(folder / "workspace.json"), encoded(record("One")));
    EXPECT_EQ(testing::entry_names(folder), std::vector<std::string>{"workspace.json"});

    ::chmod(folder.c_str(), 0755);
    // The folder was just loosened to 0755. A save must bring an existing folder back to 0700, not
    // only set the mode when it creates one.
    ASSERT_TRUE(store.save(record("Two")).has_value());
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(testing::entry_names(folder), std::vector<std::string>{"workspace.json"});
    EXPECT_EQ(store.load().value(), record("Two"));
}

TEST(WorkspaceConfigStore, LoneBackupIsRestored) {
    TempDir tmp;
    write_file(tmp / "workspace.json.backup", encoded(record("Old")));
    EXPECT_EQ(loaded_name(WorkspaceConfigStore(tmp.path())), "Old");
    // Loading is not read-only here: the backup has been moved to the record's name, so only
    // workspace.json remains.
    EXPECT_EQ(testing::entry_names(tmp.path()), std::vector<std::string>{"workspace.json"});

    // A dangling link under the record's name counts as missing and is replaced.
    TempDir other;
    write_file(other / "workspace.json.backup", encoded(record("Old")));
    std::filesystem::create_symlink(other / "nowhere", other / "workspace.json");
    EXPECT_EQ(loaded_name(WorkspaceConfigStore(other.path())), "Old");
    // symlink_status does not follow links, so this fails if the record was written through the
    // link and not put in its place.
    EXPECT_TRUE(std::filesystem::is_regular_file(
        std::filesystem::symlink_status(other / "workspace.json")));
}

TEST(WorkspaceConfigStore, UnsafeFilesAreRefused) {
    TempDir tmp;
    // The target holds a valid record, so the refusal can only come from the link itself.
    write_file(tmp / "real.json", encoded(record("Linked")));
    std::filesystem::create_symlink(tmp / "real.json", tmp / "workspace.json");
    EXPECT_EQ(WorkspaceConfigStore(tmp.path()).load().error().kind,
              WorkspaceConfigErrorKind::UnsafeFile);

    TempDir dir;
    std::filesystem::create_directory(dir / "workspace.json");
    EXPECT_EQ(WorkspaceConfigStore(dir.path()).load().error().kind,
              WorkspaceConfigErrorKind::UnsafeFile);
    // Saving over something that is not a regular file is refused too.
    EXPECT_EQ(WorkspaceConfigStore(dir.path()).save(record("x")).error().kind,
              WorkspaceConfigErrorKind::UnsafeFile);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "workspace.json"));

    TempDir fifo;
    // Opening a FIFO for reading normally blocks until a writer appears. Nobody writes here, so a
    // load that opened it in the plain way would hang instead of returning UnsafeFile.
    ASSERT_EQ(::mkfifo((fifo / "workspace.json").c_str(), 0600), 0);
    EXPECT_EQ(WorkspaceConfigStore(fifo.path()).load().error().kind,
              WorkspaceConfigErrorKind::UnsafeFile);
}

TEST(WorkspaceConfigStore, SizeCapOnLoad) {
    TempDir tmp;
    std::string text = encoded(record("Big"));
    // White space after the closing brace is allowed, so pad to the exact size.
    std::string at_cap = text + std::string(kMaxWorkspaceFileBytes - text.size(), ' ');
    // The padding brings the file to exactly kMaxWorkspaceFileBytes, which still loads, so the
    // limit is inclusive. One more space below tips it over and gives UnsafeFile, not Invalid,
    // although the JSON is still well formed.
    write_file(tmp / "workspace.json", at_cap);
    EXPECT_EQ(loaded_name(WorkspaceConfigStore(tmp.path())), "Big");
    write_file(tmp / "workspace.json", at_cap + " ");
    EXPECT_EQ(WorkspaceConfigStore(tmp.path()).load().error().kind,
              WorkspaceConfigErrorKind::UnsafeFile);
}

TEST(WorkspaceConfigStore, UnreadableAndInvalidRecords) {
    TempDir tmp;
    write_file(tmp / "workspace.json", "{not json");
    EXPECT_EQ(WorkspaceConfigStore(tmp.path()).load().error().kind,
              WorkspaceConfigErrorKind::Invalid);
    WorkspaceConfig bad = record("x");
    // encoded() unwraps the encoder's result, so a zero repository_id must get through encoding
    // for this case to work. It is load that refuses the record.
    bad.repository_id = 0;
    write_file(tmp / "workspace.json", encoded(bad));
    EXPECT_EQ(WorkspaceConfigStore(tmp.path()).load().error().kind,
              WorkspaceConfigErrorKind::Invalid);
}

TEST(WorkspaceConfigStore, OldVersionsAreMigratedInMemoryOnly) {
    TempDir tmp;
    const std::string v1 = R"({"version": 1, "workspace_id": "3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e34",
        "github_login": "mei", "installation_id": 7, "repository_id": 42,
        "repository_full_name": "acme/site", "local_root": "/Users/u/Docs"})";
    write_file(tmp / "workspace.json", v1);
    auto loaded = WorkspaceConfigStore(tmp.path()).load();
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ((*loaded)->version, 4);
    // The version 1 text has a local_root but no list of mappings, so this single entry is made by
    // the migration.
    ASSERT_EQ((*loaded)->mappings.size(), 1u);
    EXPECT_EQ((*loaded)->mappings[0].id, "shared-files");
    // The file must keep its old bytes: loading upgrades only the returned value, and version 1
    // stays on disk.
    EXPECT_EQ(read_file(tmp / "workspace.json"), v1);
}

TEST(WorkspaceConfigStore, RefusedSavesTouchNothing) {
    TempDir tmp;
    // An invalid record: the folder is not even created.
    WorkspaceConfig bad = record("x");
    bad.github_login.clear();
    EXPECT_EQ(WorkspaceConfigStore(tmp / "new").save(bad).error().kind,
              WorkspaceConfigErrorKind::Invalid);
    EXPECT_FALSE(std::filesystem::exists(tmp / "new"));

    // A folder that is a symbolic link to a directory.
    std::filesystem::create_directory(tmp / "real");
    std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
    EXPECT_EQ(WorkspaceConfigStore(tmp / "link").save(record("x")).error().kind,
              WorkspaceConfigErrorKind::UnsafeFile);
    // The refusal has to come before any file is created, or the save would have left something in
    // the link's target.
    EXPECT_TRUE(testing::entry_names(tmp / "real").empty());

    // A record whose text exceeds the cap leaves the old file as it was.
    WorkspaceConfigStore store(tmp / "w");
    ASSERT_TRUE(store.save(record("Old")).has_value());
    WorkspaceConfig big = record("Big");
    // Each URL has 20 + 1500 = 1520 characters, so 64 of them come to 97,280 before any other
    // field. The ids run from s0 to s63 and do not repeat. validate() accepts the record below,
    // which leaves the total size as the reason for the refusal.
    for (int i = 0; i < 64; ++i) {
        LinkedSource s;
        s.id = "s" + std::to_string(i);
        s.name = "n";
        s.url = "https://example.com/" + std::string(1500, 'a');
        big.linked_sources.push_back(s);
    }
    ASSERT_TRUE(big.validate().has_value());
    EXPECT_EQ(store.save(big).error().kind, WorkspaceConfigErrorKind::Invalid);
    EXPECT_EQ(read_file(tmp / "w" / "workspace.json"), encoded(record("Old")));
    EXPECT_EQ(testing::entry_names(tmp / "w"), std::vector<std::string>{"workspace.json"});

    // A regular file where the folder should be.
    write_file(tmp / "file", "x");
    EXPECT_EQ(WorkspaceConfigStore(tmp / "file").save(record("x")).error().kind,
              WorkspaceConfigErrorKind::Io);
}

TEST(WorkspaceConfigStore, StrayTemporaryFilesAreNeverRead) {
    TempDir tmp;
    WorkspaceConfigStore store(tmp.path());
    // The stray file holds a valid record, so it is passed over because of its name and not its
    // content. The save further down neither reuses nor removes it.
    write_file(tmp / ".workspace-000000000000000000000000.tmp", encoded(record("Stray")));
    EXPECT_EQ(store.load().value(), std::nullopt);
    ASSERT_TRUE(store.save(record("New")).has_value());
    EXPECT_EQ(loaded_name(store), "New");
    EXPECT_EQ(read_file(tmp / ".workspace-000000000000000000000000.tmp"), encoded(record("Stray")));
}

TEST(WorkspaceConfigStore, BackupBesideANewerRecordIsReplacedByTheNextSave) {
    TempDir tmp;
    WorkspaceConfigStore store(tmp.path());
    write_file(tmp / "workspace.json", encoded(record("Newer")));
    // A backup counts only when workspace.json is missing, so the load below must ignore this one.
    // The save then has to cope with a backup name that is already taken.
    write_file(tmp / "workspace.json.backup", encoded(record("Older")));
    EXPECT_EQ(loaded_name(store), "Newer");
    ASSERT_TRUE(store.save(record("Newest")).has_value());
    EXPECT_EQ(testing::entry_names(tmp.path()), std::vector<std::string>{"workspace.json"});
    EXPECT_EQ(loaded_name(store), "Newest");
}

// Every failing step of a save, over each starting state that a crash may leave, ends in a
// folder that loads as the old or the new record and holds no temporary file.
TEST(WorkspaceConfigStore, InterruptedSavesLeaveTheOldOrTheNewRecord) {
    // RecordAndBackup is the state left when a save stops after the new record is in place but
    // before the backup is removed.
    enum class Start { Record, RecordAndBackup, Nothing };
    for (Start start : {Start::Record, Start::RecordAndBackup, Start::Nothing}) {
        for (Op op : testing::kAllOps) {
            for (int index = 0; index < 4; ++index) {
                // 1 is a fault that passes, so cleanup can still succeed; 8 stands for one that
                // keeps failing.
                for (int times : {1, 8}) {
                    TempDir tmp;
                    if (start != Start::Nothing) {
                        write_file(tmp / "workspace.json", encoded(record("Old")));
                    }
                    if (start == Start::RecordAndBackup) {
                        write_file(tmp / "workspace.json.backup", encoded(record("Older")));
                    }
                    FaultOps ops(op, index, times);
                    WorkspaceConfigStore store(tmp.path());
                    store.set_file_ops_for_testing(ops);
                    auto saved = store.save(record("New"));
                    // The fault did not fire in this combination, for instance because the save
                    // does not use that operation so often. Its result says nothing about
                    // failures, so it is skipped.
                    if (!ops.injected()) {
                        continue;
                    }
                    const std::string where = std::string(testing::op_name(op)) + " #" +
                                              std::to_string(index) + " x" + std::to_string(times);
                    // A fault that fired must be reported even if the new record is already in
                    // place. An error from save therefore does not prove that the old record is
                    // still the current one, which is why both names are accepted below.
                    ASSERT_FALSE(saved.has_value()) << where;
                    EXPECT_EQ(saved.error().kind, WorkspaceConfigErrorKind::Io) << where;
                    // Only a removal that keeps failing may leave the temporary file behind.
                    const bool removal_fails = op == Op::Unlink && times > 1;
                    // The names are checked before anything is loaded, because load may itself
                    // change the folder by restoring a backup.
                    for (const auto& name : testing::entry_names(tmp.path())) {
                        EXPECT_TRUE(!name.ends_with(".tmp") || removal_fails)
                            << where << ": " << name;
                    }
                    // A new store has no injected faults, so the recovery runs with normal file
                    // operations.
                    WorkspaceConfigStore reader(tmp.path());
                    auto name = loaded_name(reader);
                    if (start == Start::Nothing) {
                        EXPECT_TRUE(name == std::nullopt || name == "New") << where;
                    } else {
                        EXPECT_TRUE(name == "Old" || name == "New") << where;
                    }
                }
            }
        }
    }
}

TEST(WorkspaceConfigStore, SaveKilledBetweenStepsLeavesTheOldOrTheNewRecord) {
    // Stays -1 until a save runs to its end, then holds the number of operations that save needed.
    // If a save takes five, the runs with stop_at 0 to 4 are cut short and the run with 5
    // completes. If none completes within 16 tries, the value is still -1 and the last check
    // fails.
    int completed_at = -1;
    for (int stop_at = 0; stop_at < 16 && completed_at < 0; ++stop_at) {
        TempDir tmp;
        write_file(tmp / "workspace.json", encoded(record("Old")));
        bool stopped = testing::run_killed_at(stop_at, [&](support::FileOps& ops) {
            WorkspaceConfigStore store(tmp.path());
            store.set_file_ops_for_testing(ops);
            (void)store.save(record("New"));
        });
        if (!stopped) {
            completed_at = stop_at;
        }
        // A killed save gets no chance to clean up, unlike one that sees an error. Temporary files
        // may thus remain, and only the record and the backup are checked here.
        WorkspaceConfigStore reader(tmp.path());
        auto name = loaded_name(reader);
        EXPECT_TRUE(name == "Old" || name == "New") << "killed before operation " << stop_at;
        // Whatever the crash left, the next save completes and cleans up the backup.
        ASSERT_TRUE(reader.save(record("Next")).has_value()) << stop_at;
        EXPECT_EQ(loaded_name(reader), "Next");
        EXPECT_FALSE(std::filesystem::exists(tmp / "workspace.json.backup"));
    }
    // At least: flush, rename to backup, rename into place, remove backup, flush folder.
    EXPECT_GE(completed_at, 5);
}

TEST(WorkspaceConfigStore, PermissionBitsHoldForAnUnprivilegedUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping privileges needs root";
    }
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const auto folder = tmp / "w";
    WorkspaceConfigStore store(folder);
    ASSERT_TRUE(store.save(record("Root")).has_value());
    ASSERT_EQ(::chown((folder / "workspace.json").c_str(), testing::kNobody, testing::kNobody), 0);
    ::chmod((folder / "workspace.json").c_str(), 0000);
    int unreadable = testing::run_unprivileged([&] {
        auto loaded = WorkspaceConfigStore(folder).load();
        return !loaded && loaded.error().kind == WorkspaceConfigErrorKind::Io ? 0 : 1;
    });
    EXPECT_EQ(unreadable, 0);

    ::chmod((folder / "workspace.json").c_str(), 0600);
    ::chmod(folder.c_str(), 0755);  // root's folder: readable, but not writable by nobody
    // The file belongs to nobody and is readable again, so only the write may fail. Loading
    // through the same store must then still give "Root", which shows that the refused save left
    // the old record in place.
    int unwritable = testing::run_unprivileged([&] {
        WorkspaceConfigStore s(folder);
        auto saved = s.save(record("Nobody"));
        bool refused = !saved && saved.error().kind == WorkspaceConfigErrorKind::Io;
        auto name = s.load();
        return refused && name && *name && (*name)->display_name == "Root" ? 0 : 1;
    });
    EXPECT_EQ(unwritable, 0);
}

TEST(WorkspaceConfigStore, DirectoryHelpers) {
    TempDir tmp;
    auto fd = create_private_file(tmp / "p");
    ASSERT_TRUE(fd.has_value());
    EXPECT_EQ(mode_of(tmp / "p"), 0600u);
    // Creation is exclusive: a name already in use is an error, so an existing file is never
    // opened or emptied by mistake.
    EXPECT_EQ(create_private_file(tmp / "p").error().kind, WorkspaceConfigErrorKind::Io);
    // Flushing a folder makes the renames and removals inside it last through a crash, which
    // flushing the file alone does not promise.
    EXPECT_TRUE(sync_directory(tmp.path()).has_value());
    EXPECT_EQ(sync_directory(tmp / "missing").error().kind, WorkspaceConfigErrorKind::Io);
}

}  // namespace
}  // namespace kestravon::store
