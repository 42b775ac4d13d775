/*
 * Checks the file helpers against the real file system: capped reads, atomic replacement,
 * temporary files and opening a directory. Each test gets its own fixture, and so its own
 * directory, where an entry count shows whether a temporary file was left behind. Failures of
 * single steps are brought about by passing a faulty set of file operations through the write
 * options, so the code under test runs its normal path up to the chosen step.
 */
#include "kestravon/support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include "kestravon/testing/fault_ops.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::support {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
  protected:
    // Turns a failed read into a marker text, so a comparison fails with a readable message
    // instead of dereferencing an empty result. The cap is 1 MiB, far above what these tests
    // write.
    static std::string get(const fs::path& p) {
        auto r = read_regular_file(p, 1 << 20);
        return r ? *r : "<error>";
    }
    // Directory iteration skips "." and "..", so the count is just what the test made plus
    // anything left over, hidden temporaries included.
    std::size_t entries() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }

    testing::TempDir tmp_;
    // Initialised from tmp_, so it must stay declared after it: members are initialised in
    // declaration order.
    fs::path dir_ = tmp_.path();
};

// The cap is inclusive: the five bytes of "hello" pass with a cap of 5 and are too large with 4.
// The link points to that same readable file and has a cap of 100, so only its being a link can
// refuse it. The FIFO has no writer, so a plain blocking open would hang here rather than fail.
TEST_F(FilesTest, ReadRefusesLinksDirectoriesAndOversizedFiles) {
    testing::write_file(dir_ / "f", "hello");
    fs::create_symlink(dir_ / "f", dir_ / "link");
    fs::create_directory(dir_ / "d");
    ::mkfifo((dir_ / "fifo").c_str(), 0600);

    EXPECT_EQ(*read_regular_file(dir_ / "f", 5), "hello");
    struct Case {
        const char* name;
        std::size_t cap;
        ReadErrorKind kind;
    };
    const Case cases[] = {
        {"f", 4, ReadErrorKind::TooLarge},         {"link", 100, ReadErrorKind::NotRegularFile},
        {"d", 100, ReadErrorKind::NotRegularFile}, {"fifo", 100, ReadErrorKind::NotRegularFile},
        {"missing", 100, ReadErrorKind::NotFound},
    };
    for (const Case& c : cases) {
        auto r = read_regular_file(dir_ / c.name, c.cap);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
    }
}

TEST_F(FilesTest, AtomicWriteReplacesWithExactModeAndLeavesNoTemporary) {
    testing::write_file(dir_ / "state.json", "old");
    ::umask(077);
    AtomicWriteOptions options;
    options.temp_name = {".state-", ".tmp", RandomPart::SixCharacters};
    options.directory_flush = DirectoryFlush::Yes;
    ASSERT_TRUE(write_atomically(dir_ / "state.json", "new", options));
    EXPECT_EQ(get(dir_ / "state.json"), "new");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "state.json").c_str(), &st), 0);
    // The options set no mode, so 0600 is the default one. The mask drops the file type bits that
    // st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(), 1u);
    ::umask(022);
}

TEST_F(FilesTest, AtomicWriteFailureNamesTheStepAndCleansUp) {
    // Pairs the operation made to fail with the step the error must name. The order follows the
    // write itself: flush the file, rename it, flush the directory.
    const std::pair<testing::Op, AtomicStep> failures[] = {
        {testing::Op::Flush, AtomicStep::Flush},
        {testing::Op::Rename, AtomicStep::Rename},
        {testing::Op::FlushDirectory, AtomicStep::FlushDirectory},
    };
    for (const auto& [op, step] : failures) {
        // Puts "old" back for every round, as a round that fails after the rename leaves "new"
        // behind.
        testing::write_file(dir_ / "t", "old");
        testing::FaultOps ops(op, 0, testing::kEveryCall);
        AtomicWriteOptions options;
        options.ops = &ops;
        options.directory_flush = DirectoryFlush::Yes;
        auto r = write_atomically(dir_ / "t", "new", options);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().step, step);
        // The injected fault is EIO, and it must reach the caller unchanged.
        EXPECT_EQ(r.error().os.errno_value, EIO);
        // Before the rename the target is untouched; only a failed directory flush comes after.
        EXPECT_EQ(get(dir_ / "t"), step == AtomicStep::FlushDirectory ? "new" : "old");
        EXPECT_EQ(entries(), 1u) << "a temporary file was left behind";
    }
}

// A cache's write does not wait for the disk: a flush that would fail is never reached.
TEST_F(FilesTest, AWriteThatNeedNotLastIsNotFlushed) {
    // The same fault makes the write fail in the test above, where file_flush keeps its default.
    testing::FaultOps ops(testing::Op::Flush, 0, testing::kEveryCall);
    AtomicWriteOptions options;
    options.ops = &ops;
    options.file_flush = FileFlush::No;
    ASSERT_TRUE(write_atomically(dir_ / "cache", "kept", options));
    EXPECT_EQ(get(dir_ / "cache"), "kept");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(FilesTest, AFixedTemporaryNameReplacesItsLeftoverAndTheUmaskCanApply) {
    // Prefix and suffix with no random part give exactly this name, so the write meets a file
    // already in its way.
    testing::write_file(dir_ / ".t.fixed.tmp", "half");
    mode_t old_mask = ::umask(022);
    AtomicWriteOptions options;
    options.temp_name = {".t.fixed", ".tmp", RandomPart::None};
    options.mode = 0666;
    options.umask = Umask::Applied;
    // The result is checked only after the old umask is back: a failing ASSERT returns at once and
    // would leave the changed mask to later tests.
    auto written = write_atomically(dir_ / "t", "whole", options);
    ::umask(old_mask);
    ASSERT_TRUE(written);
    EXPECT_EQ(get(dir_ / "t"), "whole");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "t").c_str(), &st), 0);
    // 0666 with the bits of 022 taken away is 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(entries(), 1u) << "the leftover was not replaced";
}

TEST_F(FilesTest, TemporaryNamesFollowTheForm) {
    auto dir = open_directory(dir_, FollowLinks::No);
    ASSERT_TRUE(dir);
    auto six = create_temporary_at(dir->get(), {".projects-", ".tmp", RandomPart::SixCharacters},
                                   0600, FileOps::system());
    auto hex = create_temporary_at(dir->get(), {".workspace-", ".tmp", RandomPart::Hex24}, 0600,
                                   FileOps::system());
    ASSERT_TRUE(six && hex);
    // The prefix and suffix make 14 characters here, so the name has 20; the hex form below has 15
    // and 24, so 39.
    EXPECT_EQ(six->name().size(), std::string(".projects-.tmp").size() + 6);
    EXPECT_EQ(hex->name().size(), std::string(".workspace-.tmp").size() + 24);
    // Both objects are still alive, so both files are still there.
    EXPECT_EQ(entries(), 2u);
}

TEST_F(FilesTest, TemporaryFileIsRemovedWhenDropped) {
    auto dir = open_directory(dir_, FollowLinks::No);
    ASSERT_TRUE(dir);
    {
        // The inner scope ends the object's life; nothing renamed the file, so its destructor has
        // to remove it.
        auto temp = create_temporary_at(dir->get(), {}, 0600, FileOps::system());
        ASSERT_TRUE(temp);
        EXPECT_EQ(entries(), 1u);
    }
    EXPECT_EQ(entries(), 0u);
}

TEST_F(FilesTest, OpenDirectoryWithoutFollowingRefusesLinks) {
    fs::create_directory(dir_ / "real");
    fs::create_directory_symlink(dir_ / "real", dir_ / "alias");
    // The link leads to a real directory, so the two calls differ in nothing but the link policy.
    EXPECT_TRUE(open_directory(dir_ / "alias", FollowLinks::Yes));
    EXPECT_FALSE(open_directory(dir_ / "alias", FollowLinks::No));
}

}  // namespace
}  // namespace kestravon::support
