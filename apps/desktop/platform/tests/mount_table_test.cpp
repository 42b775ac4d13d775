/*
 * Tests the mountinfo reader on stored tables, on lines written out here and on the process's own
 * table. The stored tables go through make_proc_mount_table, so reading and parsing are tested
 * together, while the malformed lines go straight to parse_mountinfo.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "kestravon/platform/network_shares.h"
#include "kestravon/testing/support_dir.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::platform {
namespace {

const std::filesystem::path kFixtures = kestravon::testing::support_dir() / "mountinfo";

TEST(MountTable, ReadsAKernelShareWithItsEscapedSpacesUndone) {
    auto entries = make_proc_mount_table(kFixtures / "cifs")->mounts();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 4U);
    EXPECT_EQ((*entries)[0], (MountEntry{"/", "ext4", "/dev/sda1"}));
    EXPECT_EQ((*entries)[2],
              (MountEntry{"/mnt/team docs", "cifs", "//files.example.lan/Team Docs"}));
    EXPECT_EQ((*entries)[3], (MountEntry{"/mnt/archive", "smb3", "//nas/archive/2024"}));
}

TEST(MountTable, ReadsTheDesktopsShareFolderMount) {
    auto entries = make_proc_mount_table(kFixtures / "gvfs")->mounts();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 3U);
    EXPECT_EQ((*entries)[2], (MountEntry{"/run/user/1000/gvfs", "fuse.gvfsd-fuse", "gvfsd-fuse"}));
}

TEST(MountTable, SkipsLinesWithoutTheSeparatorAndKeepsOptionalFieldsOutOfTheType) {
    const auto entries = parse_mountinfo(
        "garbage\n"
        "40 22 0:1 / /a rw - \n"
        "41 22 0:2 / /b rw shared:1 master:2 - nfs4 host:/x rw\n"
        "42 22 0:3 / /c\\134d rw - tmpfs none rw");
    // "garbage" has too few fields, and the /a line ends at its separator. The last line counts
    // although no line feed ends it.
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0], (MountEntry{"/b", "nfs4", "host:/x"}));
    // The text holds \134, which is 64 + 3 * 8 + 4 = 92, a backslash.
    EXPECT_EQ(entries[1].mount_point, "/c\\d");
}

TEST(MountTable, AMissingTableIsUnavailable) {
    testing::TempDir dir;
    // Making the table only stores the path; the file is first opened in mounts().
    auto entries = make_proc_mount_table(dir / "absent")->mounts();
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().kind, MountErrorKind::TableUnavailable);
}

TEST(MountTable, TheProcessesOwnTableHasTheRoot) {
    // The other mounts depend on the machine, so only the root is looked for.
    auto entries = make_proc_mount_table()->mounts();
    ASSERT_TRUE(entries);
    bool root = false;
    for (const MountEntry& e : *entries) {
        root = root || e.mount_point == "/";
    }
    EXPECT_TRUE(root);
}

}  // namespace
}  // namespace kestravon::platform
