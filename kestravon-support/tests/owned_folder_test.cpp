/*
 * Follows an owned folder through its life: made under a fresh name, perhaps marked with an owner
 * lock, then removed on destruction, removed early or released. The second half is about the sweep
 * that clears folders whose owner died. It relies on the kernel dropping a flock when the last
 * descriptor for it closes, so a lock that can be taken means the owner is gone. A separate sweep
 * lock covers the moments when a folder has no owner lock yet or no longer, and the tests watch it
 * from inside the file operations and from the sweep's callback.
 */
#include "kestravon/support/owned_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "kestravon/testing/scoped_umask.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::support {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Lower case only; an empty text passes, so callers check the length as well.
bool is_hex(std::string_view text) {
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(OwnedFolder, IsPrivateUnderAFreshNameAndGoesWithEverythingInIt) {
    // With this mask a plain mkdir with mode 0700 would give 0500, a folder its owner could not
    // write to.
    TempDir dir;
    // A umask that would take the owner's own rights away must not shape the folder.
    testing::ScopedUmask mask(0277);
    // Lives outside the scope, so the path can still be looked at once the folder object is gone.
    fs::path made;
    {
        auto folder = OwnedFolder::create(dir.path(), "run-");
        ASSERT_TRUE(folder) << folder.error().describe();
        made = folder->path();
        EXPECT_EQ(made.parent_path(), dir.path());
        EXPECT_TRUE(has_owned_folder_name(made.filename().string(), "run-")) << made;
        EXPECT_EQ(testing::mode_of(made), 0700U);
        // Its descriptor is the folder itself.
        ASSERT_EQ(::mkdirat(folder->fd(), "locked", 0700), 0);
        testing::write_file(made / "locked" / "file", "x");
        ::chmod((made / "locked").c_str(), 0500);
        // The locked directory is at 0500 by now, so an ordinary user has to regain write access
        // before its file can be unlinked. This link leads back to the parent, which a removal
        // that followed links would empty.
        fs::create_directory_symlink(dir.path(), made / "outside");
    }
    // symlink_status looks at the entry itself, so even a dangling link in its place would count
    // as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
    EXPECT_TRUE(fs::is_directory(dir.path())) << "a link inside is never followed";
}

TEST(OwnedFolder, StaysOnceReleasedAndGoesAtOnceWhenRemoved) {
    TempDir dir;
    fs::path kept;
    {
        auto folder = OwnedFolder::create(dir.path(), "copy-");
        ASSERT_TRUE(folder);
        // The path is returned and also stays readable through the object, but the destructor no
        // longer removes the folder.
        kept = folder->release();
        EXPECT_EQ(kept, folder->path());
    }
    EXPECT_TRUE(fs::is_directory(kept));

    auto folder = OwnedFolder::create(dir.path(), "copy-");
    ASSERT_TRUE(folder);
    const fs::path removed = folder->path();
    folder->remove();
    EXPECT_FALSE(fs::exists(removed));
    // Another folder of that name is no longer ours to remove.
    fs::create_directory(removed);
    // The object forgets the folder with its first removal, so a second call does nothing, even
    // though the path exists again.
    folder->remove();
    EXPECT_TRUE(fs::is_directory(removed));
}

TEST(OwnedFolder, TakesTheFormOfItsNameAndThePolicyForItsParent) {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");

    // The ending is twelve hex digits here instead of the default form, and the prefix takes the
    // first seven characters, which is where the digits start.
    auto hex = OwnedFolder::create(dir / "real", "staged-", {.random = RandomPart::Hex12});
    ASSERT_TRUE(hex);
    const std::string name = hex->path().filename().string();
    EXPECT_EQ(name.size(), std::string("staged-").size() + 12) << name;
    EXPECT_TRUE(is_hex(name.substr(7))) << name;

    // Links in the parent are followed by default. The folder is dropped at the end of the
    // statement.
    EXPECT_TRUE(OwnedFolder::create(dir / "link", "through-"));
    auto refused = OwnedFolder::create(dir / "link", "through-", {.parent_links = FollowLinks::No});
    ASSERT_FALSE(refused);
    // ENOTDIR comes from opening the link as a directory without following it.
    EXPECT_EQ(refused.error(), (OsError{ENOTDIR, "openat"}));

    EXPECT_EQ(OwnedFolder::create(dir / "missing", "x-").error(), (OsError{ENOENT, "openat"}));
    // With no random part the name could not be fresh, so the request is refused before anything
    // is made, as the last check shows.
    EXPECT_EQ(
        OwnedFolder::create(dir.path(), "x-", {.random = RandomPart::None}).error().errno_value,
        EINVAL);
    EXPECT_EQ(fs::exists(dir / "x-"), false);
}

TEST(OwnedFolder, TheOwnerLockIsHeldUntilTheFolderIsGone) {
    TempDir dir;
    auto folder = OwnedFolder::create(dir.path(), "run-", {.lock = OwnerLock::Yes});
    ASSERT_TRUE(folder);
    // The lock file is made under another name and then renamed, so a single entry also shows that
    // nothing was left of that.
    EXPECT_EQ(testing::entry_names(folder->path()), std::vector<std::string>{"owner.lock"});
    // A separate open is needed for a conflict; LOCK_NB makes the attempt fail instead of waiting
    // for an owner in this same process.
    UniqueFd lock(::open((folder->path() / "owner.lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(lock);
    EXPECT_NE(::flock(lock.get(), LOCK_EX | LOCK_NB), 0) << "held by its owner";
}

// Sets one folder that should go among several that should stay, each for a different reason:
// another prefix, a living owner, no owner lock, a name of the wrong form, and a link instead of a
// folder.
TEST(RemoveAbandoned, OnlyOurFoldersWhoseOwnerIsGone) {
    TempDir scratch;
    const auto parent = scratch.path();
    // An owner that dies without its tear-down: its folder stays, its lock goes.
    auto abandoned_by_child = [&](std::string_view prefix) {
        int pipe_fds[2];
        EXPECT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        // _exit ends the child without running destructors, so the folder stays on disk, while the
        // kernel closes the descriptor and with it drops the lock. The name goes through the pipe
        // because its random part is known only to the child.
        if (child == 0) {
            auto folder = OwnedFolder::create(parent, prefix, {.lock = OwnerLock::Yes});
            const std::string name = folder ? folder->path().filename().string() : "";
            (void)!::write(pipe_fds[1], name.data(), name.size());
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        // Room for the prefix and its short ending. If the child could not make a folder nothing
        // is written, and the result is just the parent with an empty name.
        char name[64] = {};
        const ssize_t n = ::read(pipe_fds[0], name, sizeof name);
        ::close(pipe_fds[0]);
        ::waitpid(child, nullptr, 0);
        return parent / std::string(name, n > 0 ? static_cast<std::size_t>(n) : 0);
    };
    const auto abandoned = abandoned_by_child("kestravon-git-");
    const auto other_prefix = abandoned_by_child("kestravon-other-");
    // Both objects live to the end of the test, so the first keeps its lock during the sweep and
    // neither is removed by its destructor before the checks.
    auto living = OwnedFolder::create(parent, "kestravon-git-", {.lock = OwnerLock::Yes});
    auto unlocked = OwnedFolder::create(parent, "kestravon-git-", {.lock = OwnerLock::No});
    ASSERT_TRUE(std::filesystem::exists(abandoned / "owner.lock"));
    ASSERT_TRUE(living && unlocked);
    // The ending has the six characters of a proper name and the target is truly abandoned, so
    // only being a link keeps this entry. The next one ends in seven characters, which is not the
    // form.
    std::filesystem::create_directory_symlink(abandoned, parent / "kestravon-git-Link12");
    std::filesystem::create_directories(parent / "kestravon-git-toolong");

    std::vector<std::filesystem::path> handed;
    // No sweep lock is given, so a folder without an owner lock has to be left alone: it may still
    // be in the making.
    remove_abandoned(parent, "kestravon-git-", {},
                     [&](const std::filesystem::path& folder) { handed.push_back(folder); });
    // The callback must get the one abandoned folder and no other.
    EXPECT_EQ(handed, std::vector<std::filesystem::path>{abandoned});
    EXPECT_FALSE(std::filesystem::exists(abandoned));
    for (const auto& kept :
         {other_prefix, living->path(), unlocked->path(), parent / "kestravon-git-toolong"}) {
        EXPECT_TRUE(std::filesystem::is_directory(kept)) << kept;
    }
    EXPECT_TRUE(std::filesystem::is_symlink(parent / "kestravon-git-Link12"));
}

// Whether anyone holds the lock file at `path` (a fresh open of it cannot take it exclusively).
bool held_by_someone(const fs::path& path) {
    // Opened for reading without creating, so a lock file that does not exist counts as not held.
    // A lock taken by the probe goes with the descriptor on return. A shared holder counts too,
    // because the probe asks for an exclusive lock.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Looks at the sweep lock at the two moments the folder has no owner lock: the naming of the
// lock and the removal of the folder itself.
class SeesTheSweepLock final : public FileOps {
  public:
    explicit SeesTheSweepLock(fs::path sweep_lock) : sweep_lock_(std::move(sweep_lock)) {}
    std::expected<void, support::OsError> rename_at(int old_dir, const char* old_name, int new_dir,
                                                    const char* new_name) override {
        held_when.emplace_back(std::string("naming ") + new_name, held_by_someone(sweep_lock_));
        return FileOps::rename_at(old_dir, old_name, new_dir, new_name);
    }
    std::expected<void, support::OsError> unlink_at(int dir, const char* name, int flags) override {
        // Only directories are removed with this flag; unlinking files inside the folder, the
        // owner lock among them, is not recorded.
        if ((flags & AT_REMOVEDIR) != 0) {
            held_when.emplace_back("removing the folder", held_by_someone(sweep_lock_));
        }
        return FileOps::unlink_at(dir, name, flags);
    }
    // One entry per moment, in the order they came, with whether the sweep lock was held.
    std::vector<std::pair<std::string, bool>> held_when;

  private:
    fs::path sweep_lock_;
};

TEST(OwnedFolder, IsMadeAndRemovedUnderItsSweepLock) {
    TempDir dir;
    const fs::path sweep_lock = dir / "sweep.lock";
    // Declared before the folder, which keeps using it through a pointer until its own removal.
    SeesTheSweepLock ops(sweep_lock);
    fs::path made;
    {
        auto folder = OwnedFolder::create(
            dir.path(), "run-", {.lock = OwnerLock::Yes, .sweep_lock = sweep_lock, .ops = &ops});
        ASSERT_TRUE(folder) << folder.error().describe();
        made = folder->path();
        EXPECT_FALSE(held_by_someone(sweep_lock)) << "held only in those moments";
    }
    EXPECT_FALSE(fs::exists(made));
    const std::vector<std::pair<std::string, bool>> expected = {{"naming owner.lock", true},
                                                                {"removing the folder", true}};
    // Comparing the whole list also proves that each moment came exactly once and in this order.
    EXPECT_EQ(ops.held_when, expected);

    // A folder that cannot have its sweep lock is not made.
    fs::create_symlink(dir / "elsewhere", dir / "linked.lock");
    // The sweep lock is a link here, which is refused with ELOOP and not followed.
    auto refused = OwnedFolder::create(dir.path(), "refused-",
                                       {.lock = OwnerLock::Yes, .sweep_lock = dir / "linked.lock"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (OsError{ELOOP, "open"}));
    // Neither a folder with the refused prefix nor a file called elsewhere, the target of the
    // link, may have appeared.
    EXPECT_EQ(testing::entry_names(dir.path()),
              (std::vector<std::string>{"linked.lock", "sweep.lock"}));
}

// Under its sweep lock, a sweep takes a folder without an owner lock for what a maker or remover
// killed in the middle left, and removes it too; while a maker holds that lock, such a folder may
// be one in the making, and stays.
TEST(RemoveAbandoned, UnderTheSweepLockAlsoFoldersWithoutAnOwnerLock) {
    TempDir scratch;
    // One level down, so the sweep lock lies beside the swept directory and not in it.
    const fs::path parent = scratch / "tmp";
    fs::create_directory(parent);
    const fs::path sweep_lock = scratch / "sweep.lock";
    // By what a killed process left inside: nothing, the lock in making, the cache's socket.
    std::vector<fs::path> left;
    for (const char* inside : {"", ".owner.lock.new", "credential.sock"}) {
        // Gives Left00, Left01 and Left02: six characters each, so the names have the swept form,
        // and in sorted order as they are made.
        left.push_back(parent / ("kestravon-git-Left0" + std::to_string(left.size())));
        fs::create_directory(left.back());
        if (*inside != '\0') {
            testing::write_file(left.back() / inside, "");
        }
    }
    // Not lock files of ours: such folders stay.
    const fs::path folder_lock = parent / "kestravon-git-Fold00";
    // Here owner.lock is itself a directory, and in the next folder a link to the sweep lock.
    // Neither can be opened as a lock file, which must not be mistaken for having none.
    fs::create_directories(folder_lock / "owner.lock");
    const fs::path linked_lock = parent / "kestravon-git-Link00";
    fs::create_directory(linked_lock);
    fs::create_symlink(scratch / "sweep.lock", linked_lock / "owner.lock");

    {
        UniqueFd maker(::open(sweep_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        // A maker holds the sweep lock shared, so several can work at once while a sweep is shut
        // out. The sweep runs in this same thread, so it has to give up its claim on such folders
        // rather than wait, or the test would never end.
        ASSERT_EQ(::flock(maker.get(), LOCK_SH), 0);
        // The callback may be left out.
        remove_abandoned(parent, "kestravon-git-", sweep_lock, nullptr);
        for (const auto& folder : left) {
            EXPECT_TRUE(fs::is_directory(folder)) << folder;
        }
    }

    std::vector<fs::path> handed;
    remove_abandoned(parent, "kestravon-git-", sweep_lock, [&](const fs::path& folder) {
        handed.push_back(folder);
        // Inside the callback the folder still exists, and the sweep has given it an owner lock,
        // so another sweep would take it for one in use.
        EXPECT_TRUE(held_by_someone(folder / "owner.lock")) << "claimed with a lock of its own";
        UniqueFd maker(::open(sweep_lock.c_str(), O_RDONLY | O_CLOEXEC));
        // A shared lock can be had at once, so the sweep no longer holds its exclusive one while
        // the callback runs.
        EXPECT_EQ(::flock(maker.get(), LOCK_SH | LOCK_NB), 0) << "makers do not wait for this";
    });
    // The order in which a directory lists its entries is not defined, so the folders are sorted
    // before they are compared.
    std::sort(handed.begin(), handed.end());
    EXPECT_EQ(handed, left);
    for (const auto& folder : left) {
        EXPECT_FALSE(fs::exists(folder)) << folder;
    }
    // Both odd entries are still in place, so the sweep neither emptied these folders nor replaced
    // what stands where the lock would be.
    EXPECT_TRUE(fs::is_directory(folder_lock / "owner.lock"));
    EXPECT_TRUE(fs::is_symlink(linked_lock / "owner.lock"));
}

}  // namespace
}  // namespace kestravon::support
