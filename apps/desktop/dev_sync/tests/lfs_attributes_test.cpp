/*
 * Tests how large files are listed for Git LFS in .gitattributes, from the pattern for one path,
 * through the text of the managed block, to the file on disk. The pattern tests compare exact
 * strings and then ask Git whether it reads them as meant. The text tests cover merging the block
 * with a user's own lines, and the file tests cover unchanged, unsafe and unwritable files. Errors
 * are compared by kind, which separates an unsafe worktree state from an unsupported path and a
 * full disk.
 */
#include "kestravon/dev_sync/lfs_attributes.h"

#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "kestravon/dev_sync/worktree_git_files.h"
#include "kestravon/testing/shell.h"
#include "kestravon/testing/small_disk.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::dev_sync {
namespace {

using testing::quoted;
using testing::read_file;
using testing::sh;
using testing::sh_ok;
using testing::TempDir;
using testing::write_file;
using K = DevelopmentSyncErrorKind;

// Compared byte for byte with the produced text, so a change of wording in the block has to be
// made here too. Used without block_tail, it stands for an unclosed block.
const std::string block_head =
    "# Kestravon Git LFS begin (managed)\n# Files at or above 10 MiB are stored with Git LFS.\n";
const std::string block_tail = "# Kestravon Git LFS end (managed)\n";

// Each line passed in must bring its own newline, as the end marker is appended directly.
std::string block(const std::string& lines) {
    return block_head + lines + block_tail;
}

TEST(LfsPattern, QuotesAndEscapesWhatGitWouldReadSpecially) {
    struct Case {
        std::string path;
        std::optional<std::string> pattern;
    };
    // Git first undoes the quotes, then reads the result as a wildcard pattern, so a literal
    // bracket needs two backslashes in the file: "/a\\[1\\].psd" becomes /a\[1\].psd, which
    // matches a[1].psd. A double quote matters only to the first step and gets one. The literals
    // with the no-break space are split because \xa0 would otherwise take the "b" of "break" as
    // another hex digit. Control characters give no pattern at all.
    const Case cases[] = {
        {"docs/big.psd", "/docs/big.psd"},
        {"big.psd", "/big.psd"},
        {"my file.psd", "\"/my file.psd\""},
        {"no\xc2\xa0"
         "break.psd",
         "\"/no\xc2\xa0"
         "break.psd\""},
        {"a[1].psd", "\"/a\\\\[1\\\\].psd\""},
        {"star*?.bin", "\"/star\\\\*\\\\?.bin\""},
        {"say\"hi\".bin", "\"/say\\\"hi\\\".bin\""},
        {"#tag.bin", "\"/#tag.bin\""},
        {"d/!bang.bin", "\"/d/!bang.bin\""},
        {"!bang.bin", "\"/\\\\!bang.bin\""},
        {"tab\there", std::nullopt},
        {"del\x7f", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lfs_pattern(c.path), c.pattern) << c.path;
    }
}

// What the patterns mean to Git itself: every large file must get the filter.
TEST(LfsPattern, GitAppliesTheFilterToEveryListedFile) {
    TempDir dir;
    sh_ok("git init -q -b main " + quoted(dir.path()));
    std::set<std::string> paths = {"!bang.bin", "a[1].psd", "my file.psd", "#tag.bin",
                                   "d/!x.bin",  "st*r.bin", "q?.bin",      "say\"hi\".bin"};
    ASSERT_TRUE(ensure_lfs_attributes(dir.path(), paths));
    for (const auto& p : paths) {
        // check-attr works on names alone, so none of the listed files has to exist.
        auto r = sh("git check-attr filter -- " + quoted(std::filesystem::path(p)), dir.path());
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find(": filter: lfs"), std::string::npos) << p << "\n" << r.out << r.err;
        // Git warns about negative patterns when it takes a leading "!" as a negation; leaving out
        // the first letter matches either case.
        EXPECT_EQ(r.err.find("egative"), std::string::npos) << r.err;
    }
    // A near name must not be caught by an unescaped wildcard, nor the same name in a folder.
    for (std::string near : {"stXr.bin", "sub/q?.bin", "sub/my file.psd", "sub/#tag.bin"}) {
        auto other =
            sh("git check-attr filter -- " + quoted(std::filesystem::path(near)), dir.path());
        EXPECT_NE(other.out.find(": filter: unspecified"), std::string::npos) << other.out;
    }
}

TEST(LfsAttributesText, RebuildsTheBlockAndKeepsUserLines) {
    struct Case {
        std::string name;
        std::string existing;
        std::string expected;
    };
    const std::string line = "/big.psd filter=lfs diff=lfs merge=lfs -text\n";
    // The old block is removed wherever it stands and a new one goes to the end, after exactly one
    // empty line if user text remains. So "a", a block with old.bin, "b" becomes "a", "b", an
    // empty line and the block for big.psd; old.bin is gone. A marker counts only if the whole
    // line matches, so a trailing space makes it user text.
    const std::vector<Case> cases = {
        {"no file", "", block(line)},
        {"user lines", "*.txt text\n*.md text", "*.txt text\n*.md text\n\n" + block(line)},
        {"several trailing empty lines", "*.txt text\n\n\n\n", "*.txt text\n\n" + block(line)},
        {"block in the middle", "a\n" + block("old.bin x\n") + "b\n", "a\nb\n\n" + block(line)},
        {"carriage returns", "a\r\nb\r\n", "a\nb\n\n" + block(line)},
        {"marker with trailing space is a user line", "# Kestravon Git LFS begin (managed) \n",
         "# Kestravon Git LFS begin (managed) \n\n" + block(line)},
        {"spaces-only line is not empty", "a\n  \n", "a\n  \n\n" + block(line)},
    };
    for (const auto& c : cases) {
        auto text = lfs_attributes_text(c.existing, {"big.psd"});
        ASSERT_TRUE(text) << c.name;
        EXPECT_EQ(*text, c.expected) << c.name;
    }
}

TEST(LfsAttributesText, RefusesBrokenBlocks) {
    // In order: an end without a begin, a begin without an end, two complete blocks, and a second
    // begin inside an open block.
    for (std::string broken : {block_tail, block_head, "a\n" + block("") + block(""),
                               block_head + block_head + block_tail}) {
        auto text = lfs_attributes_text(broken, {"big.psd"});
        ASSERT_FALSE(text) << broken;
        EXPECT_EQ(text.error().kind(), K::WorkspaceStateUnsafe);
    }
    // The existing text is fine here and the path is at fault, hence a different error kind.
    auto control = lfs_attributes_text("", {"bad\x01name"});
    ASSERT_FALSE(control);
    EXPECT_EQ(control.error().kind(), K::PortablePathUnsupported);
}

TEST(EnsureLfsAttributes, WritesOnlyWhenTheTextChanges) {
    TempDir dir;
    auto file = dir / ".gitattributes";
    ASSERT_TRUE(ensure_lfs_attributes(dir.path(), {"b.bin", "a.bin"}));
    EXPECT_EQ(read_file(file), block("/a.bin filter=lfs diff=lfs merge=lfs -text\n"
                                     "/b.bin filter=lfs diff=lfs merge=lfs -text\n"));
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // The same set in another order gives the same sorted text, so nothing may be written. The
    // inode shows this: a file replaced by renaming a new one over it would have another number.
    ASSERT_TRUE(ensure_lfs_attributes(dir.path(), {"a.bin", "b.bin"}));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced
    // The block is rebuilt from the given set alone and not merged with the old one, so b.bin
    // loses its line.
    ASSERT_TRUE(ensure_lfs_attributes(dir.path(), {"a.bin"}));
    EXPECT_EQ(read_file(file), block("/a.bin filter=lfs diff=lfs merge=lfs -text\n"));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
    }
}

TEST(EnsureLfsAttributes, RefusesUnsafeExistingFiles) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
    };
    // Apart from the invalid UTF-8 and the unclosed block, the cases are refused for what the file
    // is, not for its text: the link targets hold harmless content.
    const std::vector<Case> cases = {
        {"symbolic link",
         [](const std::filesystem::path& d) {
             write_file(d / "real", "");
             std::filesystem::create_symlink("real", d / ".gitattributes");
         }},
        {"hard link",
         [](const std::filesystem::path& d) {
             write_file(d / ".gitattributes", "a\n");
             std::filesystem::create_hard_link(d / ".gitattributes", d / "twin");
         }},
        {"2 MiB",
         [](const std::filesystem::path& d) {
             testing::sparse_file(d / ".gitattributes", 2 * 1024 * 1024);
         }},
        {"not UTF-8",
         [](const std::filesystem::path& d) { write_file(d / ".gitattributes", "\xff\n"); }},
        {"unclosed block",
         [](const std::filesystem::path& d) { write_file(d / ".gitattributes", block_head); }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        c.make(dir.path());
        std::string before = read_file(dir / ".gitattributes");
        auto r = ensure_lfs_attributes(dir.path(), {"big.bin"});
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), K::WorkspaceStateUnsafe) << c.name;
        // A refusal must leave the existing file as it was.
        EXPECT_EQ(read_file(dir / ".gitattributes"), before) << c.name;
    }
}

// The engine's own writes on a full disk fail as the disk's failure, not as an unsafe state.
TEST(EngineWrites, AFullDiskIsADiskFailure) {
    TempDir scratch;
    const auto worktree = scratch / "worktree";
    // Declared after scratch and so destroyed before it, which ends the mount's object while the
    // folder below still exists.
    auto disk = testing::SmallDisk::mount(worktree, 64 * 1024);
    if (!disk) {
        GTEST_SKIP() << "this process may not mount a small file system";
    }
    // Has to come before fill(), since creating a folder needs space as well.
    std::filesystem::create_directories(worktree / ".git");
    disk->fill();
    auto attributes = ensure_lfs_attributes(worktree, {"big.psd"});
    ASSERT_FALSE(attributes);
    EXPECT_EQ(attributes.error().kind(), K::LocalDiskFull);
    auto marker = write_owner_marker_at(worktree / ".git", "octo/repo");
    ASSERT_FALSE(marker);
    EXPECT_EQ(marker.error().kind(), K::LocalDiskFull);

    // The mapping is called directly with error numbers: an exhausted quota counts as a full disk,
    // while denied access stays an unsafe state.
    EXPECT_EQ(own_write_failure(EDQUOT), K::LocalDiskFull);
    EXPECT_EQ(own_write_failure(EACCES), K::WorkspaceStateUnsafe);
}

}  // namespace
}  // namespace kestravon::dev_sync
