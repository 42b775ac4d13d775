/*
 * Tests the walk that inspects a worktree before a sync, and the memo that spares it reading
 * unchanged files again. Each test builds a real tree under its own temporary root, runs the walk
 * or asks the memo directly, and checks the totals or the kind of refusal. Sizes and counts are
 * tried at the limit and one step past it, so a limit that moves by one shows up. The memo tests
 * take real file statuses but make up the time of reading, which lets them cover the age rule
 * without sleeping.
 */
#include "kestravon/dev_sync/worktree_inspection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>

#include "kestravon/testing/shell.h"
#include "kestravon/testing/temp_dir.h"
#include "kestravon/testing/unprivileged.h"

namespace kestravon::dev_sync {
namespace {

using testing::sparse_file;
using testing::TempDir;
using testing::write_file;
using K = DevelopmentSyncErrorKind;
using FileStart = InspectionMemo::Start;
namespace fs = std::filesystem;

// Without its line feed, 42 bytes long. The tests below cut it, extend it or match its length, so
// those lengths follow from this constant.
const std::string kPointerVersionLine = "version https://git-lfs.github.com/spec/v1";

TEST(InspectFiles, CountsFilesAndCollectsLargeOnes) {
    TempDir root;
    // The root itself may be empty; an empty folder below it is refused, as the table in the next
    // test shows.
    auto empty = inspect_files(root.path(), kPointerVersionLine);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->file_count, 0u);
    EXPECT_TRUE(empty->large_files.empty());

    // The top-level attributes file counts like any other file.
    write_file(root / ".gitattributes", "*.psd filter=lfs\n");
    auto only_attributes = inspect_files(root.path(), kPointerVersionLine);
    ASSERT_TRUE(only_attributes);
    EXPECT_EQ(only_attributes->file_count, 1u);

    // The threshold is inclusive: a file of exactly lfs_threshold bytes is collected and one a
    // byte shorter is not. A file of exactly largest_file bytes is still accepted.
    sparse_file(root / "b" / "at-threshold.bin", lfs_threshold);
    sparse_file(root / "a" / "below.bin", lfs_threshold - 1);
    sparse_file(root / "a" / "z.bin", lfs_threshold + 5);
    sparse_file(root / "at-limit.bin", largest_file);
    write_file(root / "notes.md", "hello");
    // The first 41 of the line's 42 bytes: text that falls one byte short of the whole line must
    // not be taken for a pointer.
    write_file(root / "pointer-prefix.txt", kPointerVersionLine.substr(0, 41));
    fs::create_directories(root / ".git" / "objects");  // skipped whatever it holds
    auto found = inspect_files(root.path(), kPointerVersionLine);
    ASSERT_TRUE(found) << kind_name(found.error().kind());
    // Four sparse files, the notes, the pointer prefix and the attributes file written earlier
    // make seven; nothing under .git is counted.
    EXPECT_EQ(found->file_count, 7u);
    EXPECT_EQ(found->large_files,
              (std::set<std::string>{"a/z.bin", "at-limit.bin", "b/at-threshold.bin"}));
}

TEST(InspectFiles, RefusesWhatGitMustNotBeHanded) {
    // One entry that must stop the walk: make puts it into an otherwise empty root, and expected
    // is the kind of refusal.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        K expected;
    };
    const std::vector<Case> cases = {
        {"symbolic link", [](const fs::path& r) { fs::create_symlink("x", r / "link"); },
         K::UnsafeFile},
        {"symbolic link named .git below the top",
         [](const fs::path& r) {
             // Only the .git at the top is skipped. The same name further down gets the ordinary
             // checks, so a link there is refused.
             fs::create_directories(r / "sub");
             fs::create_symlink("/tmp", r / "sub" / ".git");
         },
         K::UnsafeFile},
        {"named pipe", [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "p").c_str(), 0600), 0); },
         K::UnsafeFile},
        {"hard link",
         [](const fs::path& r) {
             // Both names lead to one inode with a link count of 2. Whichever of them the walk
             // meets first, the kind is the same.
             write_file(r / "a", "x");
             fs::create_hard_link(r / "a", r / "b");
         },
         K::UnsafeFile},
        {"empty folder", [](const fs::path& r) { fs::create_directories(r / "top" / "empty"); },
         K::UnsafeFile},
        {"oversized .gitattributes",
         [](const fs::path& r) { sparse_file(r / ".gitattributes", attributes_size_limit + 1); },
         K::UnsafeFile},
        {".gitattributes folder",
         [](const fs::path& r) { fs::create_directories(r / ".gitattributes" / "x"); },
         K::UnsafeFile},
        {"file over 5 GiB", [](const fs::path& r) { sparse_file(r / "huge", largest_file + 1); },
         K::FileTooLarge},
        {"pointer text",
         [](const fs::path& r) {
             // Text that goes on after the version line and the line alone, in the next case, are
             // both refused when the call does not say how to treat pointer text.
             write_file(r / "doc.bin", kPointerVersionLine + "\noid sha256:");
         },
         K::LfsUnavailable},
        {"exact pointer line",
         [](const fs::path& r) { write_file(r / "p.txt", kPointerVersionLine); },
         K::LfsUnavailable},
        {"dot name", [](const fs::path& r) { write_file(r / ".env", "x"); },
         K::PortablePathUnsupported},
        {"trailing space", [](const fs::path& r) { write_file(r / "a ", "x"); },
         K::PortablePathUnsupported},
        {"not UTF-8", [](const fs::path& r) { write_file(r / "bad\xff", "x"); },
         K::PortablePathUnsupported},
        {"case collision",
         [](const fs::path& r) {
             // Needs a case-sensitive file system: where both names mean one file, the second
             // write lands in the first and there is no collision to find.
             write_file(r / "Readme.md", "x");
             write_file(r / "README.md", "y");
         },
         K::PortablePathUnsupported},
    };
    // A fresh root for each case keeps one refusal from standing in for another. An ASSERT inside
    // make leaves only that function, but a root left empty passes inspection, so the ASSERT_FALSE
    // below still reports the case.
    for (const auto& c : cases) {
        TempDir root;
        c.make(root.path());
        auto result = inspect_files(root.path(), kPointerVersionLine);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), c.expected) << c.name;
    }
}

// A refusal of one entry names it below the worktree, so that the status can show the user
// which one stops the sync.
TEST(InspectFiles, ARefusedEntryIsNamed) {
    // named is the path expected in the error, relative to the root and with forward slashes.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string named;
    };
    const std::vector<Case> cases = {
        {"empty folder", [](const fs::path& r) { fs::create_directories(r / "top" / "empty"); },
         "top/empty"},
        {"symbolic link",
         [](const fs::path& r) {
             // The parent folder holds an entry and is fine by itself, so the error has to name
             // the link and not the folder.
             fs::create_directories(r / "sub");
             fs::create_symlink("x", r / "sub" / "link");
         },
         "sub/link"},
        {"named pipe", [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "p").c_str(), 0600), 0); },
         "p"},
        {"trailing space", [](const fs::path& r) { write_file(r / "d" / "a ", "x"); }, "d/a "},
    };
    for (const auto& c : cases) {
        TempDir root;
        c.make(root.path());
        auto result = inspect_files(root.path(), kPointerVersionLine);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().refused_path(), std::optional<std::string>(c.named)) << c.name;
    }
}

TEST(InspectFiles, SizeRefusalCarriesTheFile) {
    TempDir root;
    // One byte over the limit; a file of exactly largest_file bytes passes in the first test.
    sparse_file(root / "v" / "huge.iso", largest_file + 1);
    auto result = inspect_files(root.path(), kPointerVersionLine);
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().oversized());
    // The error carries the path below the root, the full path on disk and the size in bytes.
    EXPECT_EQ(*result.error().oversized(),
              (OversizedFile{"v/huge.iso", root / "v" / "huge.iso", largest_file + 1}));
}

TEST(InspectFiles, TopLevelGitIsSkippedAndAttributesAtTheLimitPass) {
    TempDir root;
    // Were the link followed or checked like other entries, the walk would refuse it or count what
    // lies behind it. The count of 1 below is the attributes file alone.
    fs::create_symlink("/etc", root / ".git");
    sparse_file(root / ".gitattributes", attributes_size_limit);
    auto result = inspect_files(root.path(), kPointerVersionLine);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->file_count, 1u);
}

TEST(InspectFiles, FileCountLimit) {
    TempDir root;
    for (int i = 0; i < 10000; ++i) {
        // The remainder spreads the files evenly: ten folders, d0 to d9, with 1,000 files each.
        write_file(root / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i)), "");
    }
    auto at_limit = inspect_files(root.path(), kPointerVersionLine);
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->file_count, 10000u);
    // Over the limit is a reason of its own, with the count of every file (the top-level
    // attributes among them), not an unsafe file.
    write_file(root / "one-more", "");
    write_file(root / ".gitattributes", "");
    auto over = inspect_files(root.path(), kPointerVersionLine);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), K::TooManyFiles);
    EXPECT_EQ(over.error().code(), "sync_too_many_files");
    // 10,000 plus the two files just added. A walk that gave up at the first file past the limit
    // would report 10,001.
    EXPECT_EQ(over.error().file_count(), 10002u);
}

TEST(InspectFiles, OverlongPathIsRefusedAsAPath) {
    TempDir root;
    // 16 folders of 250 bytes and a 100-byte name: 4,117 bytes below the root, while every
    // folder on the way can still be opened by its full path.
    std::string script = "cd " + testing::quoted(root.path());
    std::string folder(250, 'd');
    for (int i = 0; i < 16; ++i) {
        // Each step changes into the new folder, so the shell works with short relative names. The
        // full path of the last file is longer than Linux accepts in one call, which is why the
        // file is not made with write_file.
        script += " && mkdir " + folder + " && cd " + folder;
    }
    script += " && : > " + std::string(100, 'f');
    testing::sh_ok(script);
    auto result = inspect_files(root.path(), kPointerVersionLine);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), K::PortablePathUnsupported);
}

TEST(InspectFiles, UnreadableFolderIsUnsafeState) {
    TempDir root;
    write_file(root / "closed" / "f", "x");
    // The other user must be able to enter the root; otherwise the refusal would come from the
    // root and say nothing about the closed folder.
    fs::permissions(root.path(), fs::perms(0755));
    fs::permissions(root / "closed", fs::perms::none);
    // Root reads through any permission; drop to another user for the check to mean anything.
    int status = testing::run_unprivileged([&] {
        auto result = inspect_files(root.path(), kPointerVersionLine);
        // 0 stands for the expected refusal; 1 covers both a walk that passed and one refused for
        // a different reason.
        return !result && result.error().kind() == K::WorkspaceStateUnsafe ? 0 : 1;
    });
    // Opened again so that an ordinary user can remove the tree when the test ends.
    fs::permissions(root / "closed", fs::perms::owner_all);
    EXPECT_EQ(status, 0);
}

struct stat status_of(const fs::path& path) {
    struct stat st {};
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. On failure the caller gets a status of zeros.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st;
}

struct timespec seconds_after(const struct timespec& t, long seconds) {
    struct timespec later = t;
    later.tv_sec += seconds;
    return later;
}

TEST(InspectionMemo, AnswersOnlyForAFileWhoseStatusIsUnchangedAndWasOldWhenRead) {
    TempDir root;
    write_file(root / "notes.md", "hello");
    const struct stat st = status_of(root / "notes.md");

    InspectionMemo memo;
    // A memo with no entry for the name gives no answer.
    EXPECT_FALSE(memo.start("notes.md", st));
    // Changed within the clock's or the file system's step before the read: a write right
    // after the read could keep the same change time, so nothing is remembered.
    memo.remember("notes.md", st, FileStart::PointerLine, seconds_after(st.st_ctim, 1));
    EXPECT_FALSE(memo.start("notes.md", st));
    // Three seconds after the change is old enough and one second is not; the test leaves open
    // where between them the border lies.
    memo.remember("notes.md", st, FileStart::PointerLine, seconds_after(st.st_ctim, 3));
    EXPECT_EQ(memo.start("notes.md", st), std::optional(FileStart::PointerLine));
    EXPECT_FALSE(memo.start("other.md", st));

    // Each change touches a single field of the status, so every one of the five must be enough by
    // itself to void the entry.
    const std::vector<std::pair<std::string, std::function<void(struct stat&)>>> changes = {
        {"device", [](struct stat& s) { ++s.st_dev; }},
        {"inode", [](struct stat& s) { ++s.st_ino; }},
        {"size", [](struct stat& s) { ++s.st_size; }},
        {"modification time", [](struct stat& s) { ++s.st_mtim.tv_nsec; }},
        {"change time", [](struct stat& s) { ++s.st_ctim.tv_nsec; }},
    };
    for (const auto& [name, change] : changes) {
        struct stat now = st;
        change(now);
        EXPECT_FALSE(memo.start("notes.md", now)) << name;
    }
}

TEST(InspectFiles, AMemoSkipsUnchangedFilesAndNeverHidesARewrite) {
    TempDir root;
    // As long as the version line, so that the later rewrite leaves the size as it was.
    const std::string plain(kPointerVersionLine.size(), 'x');
    write_file(root / "a" / "kept.md", plain);
    write_file(root / "b" / "rewritten.md", plain);
    InspectionMemo memo;
    // Takes the file's current status and claims it was read three seconds after its last change,
    // which the memo accepts at once.
    auto remember = [&](const std::string& relative, FileStart start) {
        struct stat st = status_of(root / relative);
        memo.remember(relative, st, start, seconds_after(st.st_ctim, 3));
    };

    // Remembered as pointer text, which it is not: a walk that trusts the memo says so.
    remember("a/kept.md", FileStart::PointerLine);
    remember("b/rewritten.md", FileStart::Other);
    auto trusted = inspect_files(root.path(), kPointerVersionLine, PointerText::Collected, &memo);
    ASSERT_TRUE(trusted) << kind_name(trusted.error().kind());
    // The file holds only the letter x, so its name can be here only because the memo answered in
    // place of a read.
    EXPECT_EQ(trusted->pointer_files, (std::set<std::string>{"a/kept.md"}));

    // Pointer text of the same size written in place, with the old modification time put back:
    // only the change time tells, and the walk reads the file again.
    remember("a/kept.md", FileStart::Other);
    const struct stat before = status_of(root / "b" / "rewritten.md");
    // Truncating keeps the inode, and the temporary stream is closed at the end of the statement,
    // so the new text is written before the status is taken again.
    std::ofstream(root / "b" / "rewritten.md", std::ios::binary | std::ios::trunc)
        << kPointerVersionLine;
    ASSERT_EQ(status_of(root / "b" / "rewritten.md").st_ino, before.st_ino);
    // Setting the times restores the modification time, but the system stamps the change time
    // anew, and a program cannot set that one through this call.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "b" / "rewritten.md").c_str(), times, 0), 0);
    // The other file is remembered as Other again by now, so the refusal can come only from the
    // rewritten one.
    auto refused = inspect_files(root.path(), kPointerVersionLine, PointerText::Refused, &memo);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), K::LfsUnavailable);
}

}  // namespace
}  // namespace kestravon::dev_sync
