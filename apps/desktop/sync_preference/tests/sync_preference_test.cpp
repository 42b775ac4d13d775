/*
 * Exercises the preference store on real files in temporary folders: which contents count as on,
 * off or unavailable, the exact bytes and modes a save leaves, and what remains after a failed
 * one. Most cases write or save a file, load it through a store for the same folder and then look
 * at the disk directly. Counting folder entries shows whether a temporary file was left behind.
 */
#include "kestravon/sync_preference/sync_preference.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "kestravon/testing/fault_ops.h"
#include "kestravon/testing/temp_dir.h"
#include "kestravon/testing/unprivileged.h"

namespace kestravon::sync_preference {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Counts direct entries only, hidden ones included, so a leftover ".tmp" file would be noticed.
std::size_t entry_count(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                  std::filesystem::directory_iterator()));
}

TEST(SyncPreference, MissingFileIsOffAndLoadingCreatesNothing) {
    TempDir tmp;
    auto store = SyncPreferenceStore::for_data_root(tmp / "data");
    EXPECT_EQ(store.path(), tmp / "data" / "sync-preference.json");
    EXPECT_EQ(store.load_enabled(), SyncPreferenceState::Off);
    EXPECT_FALSE(std::filesystem::exists(tmp / "data"));
}

TEST(SyncPreference, StoredContents) {
    struct Case {
        const char* what;
        std::string text;
        SyncPreferenceState expected;
    };
    // Member order, spacing and unknown members do not matter, but a repeated member makes the
    // file unavailable instead of letting the last one win. The compact text is 28 bytes long: 996
    // spaces bring it to exactly 1,024, which is still read, and one more goes over the limit.
    const Case cases[] = {
        {"on", R"({"version":1,"enabled":true})", SyncPreferenceState::On},
        {"off", R"({"version":1,"enabled":false})", SyncPreferenceState::Off},
        {"extra member", R"({"version":1,"enabled":true,"extra":5})", SyncPreferenceState::On},
        {"pretty", "{\n  \"enabled\": true,\n  \"version\": 1\n}\n", SyncPreferenceState::On},
        {"version 2", R"({"version":2,"enabled":true})", SyncPreferenceState::Unavailable},
        {"version 256", R"({"version":256,"enabled":true})", SyncPreferenceState::Unavailable},
        {"missing enabled", R"({"version":1})", SyncPreferenceState::Unavailable},
        {"missing version", R"({"enabled":true})", SyncPreferenceState::Unavailable},
        {"enabled as text", R"({"version":1,"enabled":"true"})", SyncPreferenceState::Unavailable},
        {"repeated member", R"({"version":1,"enabled":true,"enabled":false})",
         SyncPreferenceState::Unavailable},
        {"not JSON", "on", SyncPreferenceState::Unavailable},
        {"empty", "", SyncPreferenceState::Unavailable},
        {"1,024 bytes", R"({"version":1,"enabled":true})" + std::string(1024 - 28, ' '),
         SyncPreferenceState::On},
        {"1,025 bytes", R"({"version":1,"enabled":true})" + std::string(1025 - 28, ' '),
         SyncPreferenceState::Unavailable},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case keeps one case's file from reaching the next.
        TempDir tmp;
        write_file(tmp / "sync-preference.json", c.text);
        EXPECT_EQ(SyncPreferenceStore::for_data_root(tmp.path()).load_enabled(), c.expected)
            << c.what;
    }
}

TEST(SyncPreference, FoldersAndLinksAreUnavailable) {
    TempDir tmp;
    // A folder under the file's name exists, so this is not the missing-file case and must not be
    // reported as Off.
    std::filesystem::create_directory(tmp / "sync-preference.json");
    EXPECT_EQ(SyncPreferenceStore::for_data_root(tmp.path()).load_enabled(),
              SyncPreferenceState::Unavailable);

    TempDir linked;
    // The target holds a valid "on", so Unavailable can only come from the link.
    write_file(linked / "real.json", R"({"version":1,"enabled":true})");
    std::filesystem::create_symlink(linked / "real.json", linked / "sync-preference.json");
    EXPECT_EQ(SyncPreferenceStore::for_data_root(linked.path()).load_enabled(),
              SyncPreferenceState::Unavailable);
}

TEST(SyncPreference, SaveWritesTheExactCompactForm) {
    TempDir tmp;
    const auto root = tmp / "data";
    auto store = SyncPreferenceStore::for_data_root(root);
    // The data root does not exist yet; the save has to create it.
    ASSERT_EQ(store.save_enabled(true), SyncPreferenceSave::Saved);
    EXPECT_EQ(store.load_enabled(), SyncPreferenceState::On);
    EXPECT_EQ(read_file(store.path()), R"({"version":1,"enabled":true})");
    ASSERT_EQ(store.save_enabled(false), SyncPreferenceSave::Saved);
    EXPECT_EQ(read_file(store.path()), R"({"version":1,"enabled":false})");
    EXPECT_EQ(store.load_enabled(), SyncPreferenceState::Off);

    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    // The mask also covers the set-id and sticky bits, so a stray one would fail the comparison.
    EXPECT_EQ(st.st_mode & 07777u, 0700u);
    ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777u, 0600u);
    EXPECT_EQ(entry_count(root), 1u);
}

TEST(SyncPreference, SaveFailsWhenTheDataRootIsNotAFolder) {
    TempDir tmp;
    write_file(tmp / "data", "x");
    EXPECT_EQ(SyncPreferenceStore::for_data_root(tmp / "data").save_enabled(true),
              SyncPreferenceSave::Failed);
    EXPECT_EQ(read_file(tmp / "data"), "x");

    // A link to a usable folder is refused as well, and nothing may be written through it into the
    // target.
    std::filesystem::create_directory(tmp / "real");
    std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
    EXPECT_EQ(SyncPreferenceStore::for_data_root(tmp / "link").save_enabled(true),
              SyncPreferenceSave::Failed);
    EXPECT_EQ(entry_count(tmp / "real"), 0u);
}

TEST(SyncPreference, FailedSaveKeepsThePreviousFile) {
    TempDir tmp;
    auto store = SyncPreferenceStore::for_data_root(tmp.path());
    ASSERT_EQ(store.save_enabled(true), SyncPreferenceSave::Saved);
    // The fault strikes at the rename, when the new content is already in the temporary file. This
    // is the last moment at which the old file can still survive whole, and the store has to
    // remove the temporary itself.
    testing::FaultOps ops(testing::Op::Rename, 0, testing::kEveryCall);
    store.set_file_ops_for_testing(ops);
    EXPECT_EQ(store.save_enabled(false), SyncPreferenceSave::Failed);
    EXPECT_EQ(store.load_enabled(), SyncPreferenceState::On);
    EXPECT_EQ(entry_count(tmp.path()), 1u);  // the temporary file is gone
}

TEST(SyncPreference, PermissionBitsHoldForAnUnprivilegedUser) {
    // Only root can switch to another user, so the test is skipped for everyone else.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping privileges needs root";
    }
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    // The temporary folder was opened to other users above because the unprivileged user must pass
    // through it to reach the data root.
    const auto root = tmp / "data";
    auto store = SyncPreferenceStore::for_data_root(root);
    ASSERT_EQ(store.save_enabled(true), SyncPreferenceSave::Saved);
    ::chmod(root.c_str(), 0755);
    ::chmod(store.path().c_str(), 0644);
    // With the modes loosened to 0755 and 0644, another user may read but not write: the load must
    // still give On, while the save, which needs write access to the folder, must be refused. The
    // status is 0 only if both hold.
    int status = testing::run_unprivileged([&] {
        bool read_ok = store.load_enabled() == SyncPreferenceState::On;
        bool save_refused = store.save_enabled(false) == SyncPreferenceSave::Failed;
        return read_ok && save_refused ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(store.path()), R"({"version":1,"enabled":true})");
}

}  // namespace
}  // namespace kestravon::sync_preference
