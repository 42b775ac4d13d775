/*
 * Checks the lock file class with real files and real flock calls. Each test opens the same path
 * more than once: such locks belong to an open file and not to a process, so two opens in one
 * process contend just as two processes would. Opening, with its refusals and its mode, comes
 * first; then holding, waiting and letting go, and last the question of whether a path still names
 * the locked file. Children are forked only where the user or a shared open file matters.
 */
#include "kestravon/support/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kestravon/testing/temp_dir.h"
#include "kestravon/testing/unprivileged.h"

namespace kestravon::support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Throws when the open fails, because the ASSERT macros return without a value and cannot be used
// in a function that returns one. The failed EXPECT before it still records the reason.
LockFile open_lock(const fs::path& file, LockFileCreation creation = LockFileCreation::IfMissing,
                   LockFileOwner owner = LockFileOwner::ThisUser) {
    auto lock = LockFile::open(file, creation, owner);
    EXPECT_TRUE(lock) << file << ": " << (lock ? "" : lock.error().describe());
    if (!lock) {
        throw std::runtime_error("lock file not opened");
    }
    return std::move(*lock);
}

// Whether a new open of `file` can take the lock in `mode` right now.
bool free_for(const fs::path& file, LockMode mode) {
    // Opens the file anew, as a lock taken through the holder's own open file would not conflict
    // with it. Creation is off, so asking never makes the file. A lock that was taken goes again
    // with the local object on return, so the question changes nothing for the caller.
    auto other = LockFile::open(file, LockFileCreation::No, LockFileOwner::Anyone);
    return other && other->hold(mode).has_value();
}

TEST(LockFile, OnlyALockFileOfOursIsOpened) {
    TempDir dir;
    const fs::path target = dir / "target";
    testing::write_file(target, "");
    // plant puts something at the path before the open, and errno_value tells the refusals apart.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        LockFileCreation creation;
        int errno_value;
    };
    // The hard link leads to a plain file of this user, so only its link count of two can refuse
    // it. The link uses the same target and fails with ELOOP, as an open that does not follow
    // links does. Fresh insists on making the file, while No never makes it.
    const std::vector<Case> cases = {
        {"a link", [&](const fs::path& p) { fs::create_symlink(target, p); },
         LockFileCreation::IfMissing, ELOOP},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, LockFileCreation::No,
         EISDIR},
        {"a FIFO, without hanging",
         [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         LockFileCreation::IfMissing, EPERM},
        {"a second link of a file", [&](const fs::path& p) { fs::create_hard_link(target, p); },
         LockFileCreation::IfMissing, EPERM},
        {"a file that is there, made fresh", [](const fs::path& p) { testing::write_file(p, ""); },
         LockFileCreation::Fresh, EEXIST},
        {"a missing file, only opened", [](const fs::path&) {}, LockFileCreation::No, ENOENT},
    };
    for (const Case& c : cases) {
        // A path of its own for each case, so nothing planted earlier gets in the way.
        const fs::path file = dir / (std::string("lock ") + c.name);
        c.plant(file);
        auto lock = LockFile::open(file, c.creation, LockFileOwner::ThisUser);
        ASSERT_FALSE(lock) << c.name;
        EXPECT_EQ(lock.error().errno_value, c.errno_value)
            << c.name << ": " << lock.error().describe();
    }
}

// The mode is checked twice: once as the file was made and once after it was loosened to 0644,
// which the next open must undo.
TEST(LockFile, OneOfOursIsPrivate) {
    TempDir dir;
    const fs::path made = dir / "made.lock";
    {
        LockFile lock = open_lock(made);
        EXPECT_EQ(testing::mode_of(made), 0600U);
    }
    ::chmod(made.c_str(), 0644);
    { LockFile lock = open_lock(made); }
    EXPECT_EQ(testing::mode_of(made), 0600U) << "a file of ours is set back to 0600";
}

// A marker of someone else's that this user may only read is opened for reading and still
// locked. Root may write any file, so where the tests run as root (as CI does) the opening is
// tried as an unprivileged user.
TEST(LockFile, AMarkerOfAnyoneIsOpenedForReadingWhenItMustBe) {
    TempDir dir;
    // Another user must be able to pass through the directory to reach the marker.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path marker = dir / "marker";
    testing::write_file(marker, "release");
    ASSERT_EQ(::chmod(marker.c_str(), 0444), 0);
    // Returns a number rather than a bool because it may run in a child, where only an exit status
    // comes back: 0 for success, 1 for a failed open or lock, 2 for a test that would show
    // nothing.
    const auto opened_and_held = [&] {
        if (::access(marker.c_str(), W_OK) == 0) {
            return 2;  // this user could write it: the check would prove nothing
        }
        auto lock = LockFile::open(marker, LockFileCreation::No, LockFileOwner::Anyone);
        // An exclusive flock needs no write access, so a descriptor opened for reading is enough.
        return lock && lock->hold(LockMode::Exclusive) ? 0 : 1;
    };
    EXPECT_EQ(::geteuid() == 0 ? testing::run_unprivileged(opened_and_held) : opened_and_held(), 0);
    EXPECT_EQ(testing::mode_of(marker), 0444U) << "a file of anyone is left as it is";
}

TEST(LockFile, AnExclusiveHoldKeepsEveryoneOutAndSharedHoldsOnlyTheExclusive) {
    TempDir dir;
    const fs::path file = dir / "a.lock";
    LockFile first = open_lock(file);
    // The probes that follow use opens of their own, so they meet this lock as a stranger would.
    ASSERT_TRUE(first.hold(LockMode::Shared));
    EXPECT_TRUE(free_for(file, LockMode::Shared));
    EXPECT_FALSE(free_for(file, LockMode::Exclusive));

    LockFile second = open_lock(file);
    // Without a time limit the call returns at once instead of waiting for the first holder.
    auto busy = second.hold(LockMode::Exclusive);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), (OsError{EWOULDBLOCK, "flock"}));

    // Lets the lock go but keeps the object; the second one, refused before, can now take it.
    first.release();
    ASSERT_TRUE(second.hold(LockMode::Exclusive));
    EXPECT_FALSE(free_for(file, LockMode::Shared));
    { LockFile gone = std::move(second); }
    // The lock moved into an object whose scope has just ended. The file itself stays on disk and
    // can be taken again.
    EXPECT_TRUE(free_for(file, LockMode::Exclusive)) << "a dropped lock file lets its lock go";
}

// After a fork both processes share one open file, and closing the parent's descriptor alone would
// leave the lock with the child. The drop therefore has to unlock explicitly.
TEST(LockFile, TheDropOfALockLetsItGoAlsoForAChildThatSharesIt) {
    TempDir dir;
    const fs::path file = dir / "a.lock";
    // Keeps the child alive: it blocks in a read until the last write end closes. It closes its
    // own copy first, or it would wait for itself for ever.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = -1;
    {
        LockFile lock = open_lock(file);
        ASSERT_TRUE(lock.hold(LockMode::Exclusive));
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A child between its fork and its exec: it holds the open file until it ends.
            ::close(ready[1]);
            char byte = 0;
            (void)::read(ready[0], &byte, 1);
            ::_exit(0);
        }
    }
    // Asked before the write end is closed, so the child still has the open file at this point.
    EXPECT_TRUE(free_for(file, LockMode::Exclusive));
    ::close(ready[0]);
    ::close(ready[1]);
    // Reaps the child, which ends once the closed pipe lets its read return.
    int status = 0;
    ::waitpid(child, &status, 0);
}

TEST(LockFile, AWaitEndsWithTheHoldOrAtItsDeadline) {
    TempDir dir;
    const fs::path file = dir / "a.lock";
    LockFile holder = open_lock(file);
    ASSERT_TRUE(holder.hold(LockMode::Exclusive));

    LockFile waiter = open_lock(file);
    // The holder does not let go in this time, so the wait must end by itself, with the same error
    // as an attempt that does not wait.
    auto ran_out = waiter.hold(LockMode::Shared, 50ms);
    ASSERT_FALSE(ran_out);
    EXPECT_EQ(ran_out.error().errno_value, EWOULDBLOCK);

    // Declared after the holder, so it is joined before the holder it uses is destroyed.
    std::jthread letting_go([&] {
        std::this_thread::sleep_for(100ms);
        holder.release();
    });
    // Should succeed after about 100 ms; the 60 s only bound a failure and leave room for a slow
    // machine.
    EXPECT_TRUE(waiter.hold(LockMode::Shared, 60s));
}

TEST(LockFile, KnowsWhetherItsPathStillNamesIt) {
    TempDir dir;
    const fs::path file = dir / "a.lock";
    LockFile lock = open_lock(file);
    EXPECT_TRUE(lock.is_at(file));
    // The second form takes a folder descriptor and a name within it, and must agree with the full
    // path.
    UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(lock.is_at(folder.get(), "a.lock"));

    fs::remove(file);
    EXPECT_FALSE(lock.is_at(file)) << "removed";
    // The lock still has the removed file open, so its inode lives on and the new file cannot be
    // given the same number.
    testing::write_file(file, "");
    EXPECT_FALSE(lock.is_at(file)) << "replaced by another file";
    fs::remove(file);
    LockFile elsewhere = open_lock(dir / "elsewhere.lock");
    fs::create_symlink(dir / "elsewhere.lock", file);
    // Following the link would reach the very file that is locked, so the path has to be examined
    // without following it.
    EXPECT_FALSE(elsewhere.is_at(file)) << "a link to it is not it";
}

}  // namespace
}  // namespace kestravon::support
