// A project must never jam for good: each scenario leaves a worktree the way a passing
// failure, an older run or a long life leaves it, then shows that the next run succeeds once the
// cause is gone and that nothing local or remote was lost.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include <filesystem>
#include <string>

#include "kestravon/dev_sync/object_store_upkeep.h"
#include "kestravon/dev_sync/sync.h"
#include "kestravon/testing/eventually.h"
#include "kestravon/testing/ignored_child_signal.h"
#include "kestravon/testing/support_dir.h"
#include "kestravon/testing/temp_dir.h"
#include "scenario.h"

namespace kestravon::dev_sync {
namespace {

using namespace std::chrono_literals;
using testing::quoted;
using testing::read_file;
using testing::sh;
using testing::sh_ok;
using testing::write_file;
using K = DevelopmentSyncErrorKind;
using S = DevelopmentSyncState;
namespace fs = std::filesystem;

// The smallest file that travels through Git LFS.
constexpr std::size_t lfs_size = 10 * 1024 * 1024;

// Bytes that no compression or deduplication makes small.
std::string large_content(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
    }
    return bytes;
}

class Recovery : public Scenario {
  protected:
    // Stores a large-file object on the host, as an upload would, and returns its pointer.
    std::string host_object(const std::string& content, const std::string& line_end = "\n") {
        auto staged = scratch_ / "object";
        write_file(staged, content);
        std::string oid = sh("sha256sum " + quoted(staged)).out.substr(0, 64);
        fs::create_directories(lfs_store());
        fs::rename(staged, lfs_store() / oid);
        return "version https://git-lfs.github.com/spec/v1" + line_end + "oid sha256:" + oid +
               line_end + "size " + std::to_string(content.size()) + line_end;
    }
    fs::path lfs_store() const { return hub_->bare(full_name) / "lfs-objects"; }
    // The host loses its large-file objects: every download of one fails.
    void move_lfs_store_away() { fs::rename(lfs_store(), scratch_ / "lfs-objects-away"); }
    void restore_lfs_store() {
        fs::remove_all(lfs_store());
        fs::rename(scratch_ / "lfs-objects-away", lfs_store());
    }
    // Another device running the engine uploads `files` (path, content).
    void upload_from_other_device(const std::vector<std::pair<std::string, std::string>>& files) {
        auto other = scratch_ / "data2" / "repo";
        fs::create_directories(other);
        for (const auto& [path, content] : files) {
            write_file(other / path, content);
        }
        support::SecretBuffer secret(token);
        auto r = sync_workspace_at(record_, other, secret, settings_);
        ASSERT_TRUE(r) << kind_name(r.error().kind());
        ASSERT_TRUE(r->state == S::Uploaded || r->state == S::Downloaded) << r->message;
    }
};

// A download of large files that fails on the host's side leaves no pointer text behind, and
// pointer text that an older run left checked out is repaired once the objects can be fetched.
TEST_F(Recovery, FailedLargeFileDownloadHealsOnceTheHostIsBack) {
    const std::string big = large_content(lfs_size, 1);
    upload_from_other_device({{"scan.psd", big}, {"notes.md", "n\n"}});
    move_lfs_store_away();
    // The first run builds the repository and fails on the objects; the second finds a
    // repository without commits and fails the same way.
    EXPECT_NE(sync_error(), K::LfsUnavailable);
    ASSERT_TRUE(fs::is_directory(worktree_ / ".git"));
    EXPECT_NE(sync_error(), K::LfsUnavailable);
    EXPECT_FALSE(fs::exists(worktree_ / "scan.psd"));
    restore_lfs_store();
    auto r = sync_ok();
    EXPECT_EQ(r.state, S::Downloaded) << r.message;
    EXPECT_TRUE(read_file(worktree_ / "scan.psd") == big);
    EXPECT_EQ(r.head_commit, remote_main());
}

TEST_F(Recovery, PointersLeftCheckedOutAreFetchedAndCheckedOut) {
    const std::string big = large_content(lfs_size, 2);
    upload_from_other_device({{"scan.psd", big}, {"notes.md", "n\n"}});
    move_lfs_store_away();
    EXPECT_NE(sync_error(), K::LfsUnavailable);
    // What an older run left: the remote main checked out before its objects arrived.
    sh_ok("git checkout -q -B main refs/remotes/origin/main", worktree_);
    ASSERT_TRUE(read_file(worktree_ / "scan.psd").starts_with("version https://git-lfs"));
    EXPECT_FALSE(sync().has_value());  // the objects are still missing
    EXPECT_TRUE(read_file(worktree_ / "scan.psd").starts_with("version https://git-lfs"));
    restore_lfs_store();
    auto r = sync_ok();
    EXPECT_EQ(r.state, S::UpToDate) << r.message;
    EXPECT_EQ(r.log, std::vector<std::string>{
                         "large files left as pointer text, fetched and checked out: 1"});
    EXPECT_TRUE(read_file(worktree_ / "scan.psd") == big);
    EXPECT_EQ(git("status --porcelain"), "");
    // The worktree syncs on as usual afterwards.
    write_file(worktree_ / "notes.md", "changed\n");
    EXPECT_EQ(sync_ok().state, S::Uploaded);
    EXPECT_EQ(read_file(device() / "notes.md"), "changed\n");
}

// A git-lfs whose first probe failed (a slow first start) is probed again later, and large
// files then travel without a restart.
TEST_F(Recovery, GitLfsRefusedOnceIsProbedAgain) {
    auto folder = scratch_ / "lfs-later";
    write_file(folder / "git-lfs", "#!/bin/sh\nexit 1\n");
    fs::permissions(folder / "git-lfs", fs::perms(0755));
    settings_.programs.program_folder = folder;
    settings_.programs.lfs_probe_retry_after = std::chrono::seconds(0);
    const std::string big = large_content(lfs_size, 3);
    write_file(worktree_ / "scan.psd", big);
    EXPECT_EQ(sync_error(), K::LfsUnavailable);
    EXPECT_EQ(remote_main(), "");
    fs::copy_file(testing::shim_folder() / "git-lfs", folder / "git-lfs",
                  fs::copy_options::overwrite_existing);
    auto r = sync_ok();
    EXPECT_EQ(r.state, S::Uploaded) << r.message;
    EXPECT_EQ(r.head_commit, remote_main());
    EXPECT_TRUE(git("cat-file -p HEAD:scan.psd").starts_with("version https://git-lfs"));
    EXPECT_TRUE(read_file(worktree_ / "scan.psd") == big);
}

// A pointer written with carriage returns is still found as a pointer: its object is fetched and
// checked out instead of leaving pointer text that every later run refuses. Git LFS writes the
// pointer of the checked-out file with plain line feeds, so the next run commits that form.
TEST_F(Recovery, PointerWithCarriageReturnsIsHandledAsAPointer) {
    upload_first();
    const std::string content = large_content(4096, 4);
    const std::string pointer = host_object(content, "\r\n");
    auto d = device();
    write_file(d / ".gitattributes", "scan.psd filter=lfs diff=lfs merge=lfs -text\n");
    write_file(d / "scan.psd", pointer);
    device_commit("true");
    auto r = sync_ok();
    EXPECT_EQ(r.downloaded_files, 2u) << r.message;
    EXPECT_EQ(r.head_commit, remote_main());
    EXPECT_TRUE(read_file(worktree_ / "scan.psd") == content);
    EXPECT_EQ(sync_ok().state, S::Uploaded);
    EXPECT_EQ(git("cat-file -p HEAD:scan.psd"), host_object(content));
    EXPECT_EQ(sync_ok().state, S::UpToDate);
    EXPECT_TRUE(read_file(worktree_ / "scan.psd") == content);
}

// While the end of a child cannot be queried, every Git step fails instead of passing for a
// success; once the host process stops ignoring SIGCHLD the pending change goes up.
TEST_F(Recovery, ChildEndsThatCannotBeQueriedFailTheRunAndLoseNothing) {
    upload_first();
    std::string before = remote_main();
    write_file(worktree_ / "notes.md", "second\n");
    {
        testing::IgnoredChildSignal ignored;
        // The credential cache is the first to run a child; its internal failure is reported
        // as the failure to set the cache up.
        EXPECT_EQ(sync_error(), K::CredentialTransportFailed);
    }
    EXPECT_EQ(remote_main(), before);
    EXPECT_EQ(read_file(worktree_ / "notes.md"), "second\n");
    auto r = sync_ok();
    EXPECT_EQ(r.state, S::Uploaded) << r.message;
    EXPECT_EQ(read_file(device() / "notes.md"), "second\n");
}

// The attribute line of a large top-level file selects that file only: a small file of the
// same name in a folder stays an ordinary file of the repository.
TEST_F(Recovery, LargeFilePatternsSelectOnlyTheirOwnFile) {
    const std::string big = large_content(lfs_size, 5);
    write_file(worktree_ / "big.psd", big);
    write_file(worktree_ / "sub" / "big.psd", "small\n");
    EXPECT_EQ(sync_ok().state, S::Uploaded);
    EXPECT_TRUE(git("cat-file -p HEAD:big.psd").starts_with("version https://git-lfs"));
    EXPECT_EQ(git("cat-file -p HEAD:sub/big.psd"), "small\n");
    EXPECT_EQ(read_file(device() / "sub" / "big.psd"), "small\n");
    write_file(worktree_ / "sub" / "big.psd", "still small\n");
    EXPECT_EQ(sync_ok().state, S::Uploaded);
    EXPECT_EQ(git("cat-file -p HEAD:sub/big.psd"), "still small\n");
    EXPECT_TRUE(read_file(worktree_ / "big.psd") == big);
}

// A cleaner that removes the lock file under a running sync does not let a second run in: the
// running one puts a locked file back, and once it ends the next run proceeds as usual.
TEST_F(Recovery, LockFileRemovedDuringARunStillExcludesASecondRun) {
    upload_first();
    write_file(worktree_ / "notes.md", "held\n");
    const fs::path lock_file = lock_folder() / lock_file_name(worktree_).value();
    hub_->stall_next_push();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        support::SecretBuffer secret(token);
        auto r = sync_workspace_at(record_, worktree_, secret, settings_);
        ::_exit(r ? 0 : 1);
    }
    ASSERT_TRUE(testing::eventually(
        [&] { return !fs::exists(scratch_ / "hub" / ".stall-next-push"); }, 60s));
    struct stat first {};
    ASSERT_EQ(::lstat(lock_file.c_str(), &first), 0);
    fs::remove(lock_file);
    struct stat again {};
    ASSERT_TRUE(testing::eventually([&] { return ::lstat(lock_file.c_str(), &again) == 0; }));
    EXPECT_NE(again.st_ino, first.st_ino);
    auto second = sync();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), K::SyncInProgress);
    hub_.reset();  // ends the stalled push; the first run then fails and tears down
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    hub_.emplace(scratch_ / "hub", token);
    settings_.github.web_base = hub_->base();
    settings_.github.git_remote_base = hub_->base();
    sh_ok("git remote set-url origin " + hub_->base() + full_name, worktree_);
    auto r = sync_ok();
    EXPECT_EQ(r.state, S::Uploaded) << r.message;
    EXPECT_EQ(read_file(device() / "notes.md"), "held\n");
}

// Lock files that a killed Git command left behind are stale under the worktree lock: the next
// run removes them, notes it in its log, and syncs.
TEST_F(Recovery, StaleGitLockFilesAreRemovedAndNoted) {
    upload_first();
    for (const char* lock : {".git/index.lock", ".git/refs/heads/main.lock", ".git/config.lock"}) {
        write_file(worktree_ / lock, "");
        write_file(worktree_ / "notes.md", std::string("after ") + lock + "\n");
        auto r = sync_ok();
        EXPECT_EQ(r.state, S::Uploaded) << lock << ": " << r.message;
        EXPECT_EQ(r.log,
                  std::vector<std::string>{std::string("removed the stale Git lock file ") + lock})
            << lock;
        EXPECT_FALSE(fs::exists(worktree_ / lock)) << lock;
        EXPECT_EQ(read_file(device() / "notes.md"), std::string("after ") + lock + "\n");
    }
    // A lock that is not a regular file is not the remnant of a killed command: it stays, and
    // the checks refuse it.
    fs::create_directory(worktree_ / ".git" / "index.lock");
    EXPECT_EQ(sync_error(), K::WorkspaceStateUnsafe);
    EXPECT_TRUE(fs::is_directory(worktree_ / ".git" / "index.lock"));
}

// What an older run did with remote content that is refused now: it brought it in.
void check_out_remote_main_as_an_older_run_did(const fs::path& worktree, const std::string& url) {
    sh_ok("git fetch -q " + url +
              " +refs/heads/main:refs/remotes/origin/main && "
              "git merge -q --ff-only refs/remotes/origin/main",
          worktree);
}

// A root ".gitattributes" that sends itself through the large-file filter is refused before
// it reaches the worktree; a worktree that an older run left holding it goes back to its last
// good commit; the repaired remote then arrives.
TEST_F(Recovery, AttributesThatFilterThemselvesAreRefusedUntilRepaired) {
    upload_first();
    const std::string good = remote_main();
    auto d = device();
    write_file(d / ".gitattributes", "* filter=lfs diff=lfs merge=lfs -text\n");
    write_file(d / "a.md", "a\n");
    device_commit("true");
    const std::string hostile = remote_main();
    EXPECT_EQ(sync_error(), K::UnsafeFile);
    EXPECT_EQ(ref("HEAD"), good);
    EXPECT_FALSE(fs::exists(worktree_ / ".gitattributes"));

    check_out_remote_main_as_an_older_run_did(worktree_, authed_url());
    ASSERT_EQ(ref("HEAD"), hostile);
    write_file(worktree_ / "draft.md", "unsaved\n");
    EXPECT_EQ(sync_error(), K::UnsafeFile);  // the remote still holds it
    EXPECT_EQ(ref("HEAD"), good);
    EXPECT_FALSE(fs::exists(worktree_ / ".gitattributes"));
    EXPECT_EQ(stash_list(), "On main: Kestravon interrupted snapshot before remote refresh\n");
    EXPECT_NE(git("stash show -p --include-untracked stash@{0}").find("+unsaved"),
              std::string::npos);

    write_file(d / ".gitattributes", "*.psd filter=lfs diff=lfs merge=lfs -text\n");
    device_commit("true");
    auto r = sync_ok();
    EXPECT_EQ(r.state, S::Downloaded) << r.message;
    EXPECT_EQ(r.head_commit, remote_main());
    EXPECT_EQ(read_file(worktree_ / "a.md"), "a\n");
    write_file(worktree_ / "notes.md", "after\n");
    EXPECT_EQ(sync_ok().state, S::Uploaded);
    EXPECT_EQ(git("cat-file -p HEAD:.gitattributes"),
              "*.psd filter=lfs diff=lfs merge=lfs -text\n");
}

// A pointer whose size lies (too small or too large for its object) cannot be checked out: its
// content is refused once its object is fetched and before the worktree moves; pointer text
// that an older run left of it goes back to the last good commit; the repaired pointer then
// arrives.
TEST_F(Recovery, PointerWhoseSizeLiesIsRefusedUntilRepaired) {
    upload_first();
    const std::string good = remote_main();
    const std::string content = large_content(4096, 6);
    const std::string pointer = host_object(content);
    auto d = device();
    write_file(d / ".gitattributes", "scan.psd filter=lfs diff=lfs merge=lfs -text\n");
    for (const std::string size : {"10", "4294967296"}) {
        write_file(d / "scan.psd",
                   pointer.substr(0, pointer.rfind("size ")) + "size " + size + "\n");
        device_commit("true");
        EXPECT_EQ(kind_name(sync_error()), kind_name(K::UnsafeFile)) << size;
        EXPECT_EQ(ref("HEAD"), good) << size;
        EXPECT_FALSE(fs::exists(worktree_ / "scan.psd")) << size;

        check_out_remote_main_as_an_older_run_did(worktree_, authed_url());
        ASSERT_TRUE(read_file(worktree_ / "scan.psd").starts_with("version https://git-lfs"));
        EXPECT_EQ(kind_name(sync_error()), kind_name(K::UnsafeFile)) << size;
        EXPECT_EQ(ref("HEAD"), good) << size;
        EXPECT_FALSE(fs::exists(worktree_ / "scan.psd")) << size;
    }

    write_file(d / "scan.psd", pointer);
    device_commit("true");
    auto r = sync_ok();
    EXPECT_EQ(r.state, S::Downloaded) << r.message;
    EXPECT_TRUE(read_file(worktree_ / "scan.psd") == content);
    EXPECT_EQ(sync_ok().state, S::UpToDate);
}

// A pointer that no attribute sends through the large-file filter would stay pointer text: it
// is refused before checkout, and arrives once the remote gives it the attribute.
TEST_F(Recovery, PointerWithoutTheLargeFileAttributeIsRefusedUntilRepaired) {
    upload_first();
    const std::string good = remote_main();
    const std::string content = large_content(4096, 7);
    auto d = device();
    write_file(d / "scan.psd", host_object(content));
    device_commit("true");
    EXPECT_EQ(sync_error(), K::UnsafeFile);
    EXPECT_EQ(ref("HEAD"), good);
    EXPECT_FALSE(fs::exists(worktree_ / "scan.psd"));
    write_file(d / ".gitattributes", "*.psd filter=lfs diff=lfs merge=lfs -text\n");
    device_commit("true");
    auto r = sync_ok();
    EXPECT_EQ(r.state, S::Downloaded) << r.message;
    EXPECT_TRUE(read_file(worktree_ / "scan.psd") == content);
}

TEST(LooseObjectCount, ReadsTheCountLine) {
    EXPECT_EQ(parse_loose_object_count("count: 42\nsize: 168\nin-pack: 7\npacks: 1\n"),
              SyncExpected<std::uint64_t>(42u));
    for (const char* bad : {"", "size: 1\n", "count: x\n", "count: -1\n"}) {
        EXPECT_FALSE(parse_loose_object_count(bad)) << bad;
    }
}

// Loose objects never pile up past the threshold: a successful run packs them, and everything
// reachable (the stash included) stays.
TEST_F(Recovery, LooseObjectsArePackedOncePastTheThreshold) {
    settings_.loose_object_threshold = 12;
    auto loose = [&] {
        std::string out = git("count-objects -v");
        auto at = out.find("count: ");
        return std::stoull(out.substr(at + 7));
    };
    upload_first();
    device_commit("echo remote > remote.md");
    write_file(worktree_ / "draft.md", "unsaved\n");
    EXPECT_EQ(sync_ok().state, S::Downloaded);
    const GitRunner runner = GitRunner::create(nullptr, settings_.programs);
    const RunContext run{runner, worktree_, settings_.github.lfs_pointer_version_line()};
    for (int i = 0; i < 8; ++i) {
        write_file(worktree_ / ("file" + std::to_string(i) + ".md"), std::to_string(i) + "\n");
        write_file(worktree_ / "notes.md", "edit " + std::to_string(i) + "\n");
        EXPECT_EQ(sync_ok().state, S::Uploaded);
        EXPECT_LT(loose(), 12u) << "after run " << i;
        // What a run reads from the object folders is what Git counts.
        EXPECT_EQ(loose_object_count(run), SyncExpected<std::uint64_t>(loose()));
    }
    EXPECT_EQ(git("count-objects -v").find("packs: 0\n"), std::string::npos);
    auto fsck = sh("git fsck --no-dangling --no-progress", worktree_);
    EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
    EXPECT_EQ(stash_list(), "On main: Kestravon interrupted snapshot before remote refresh\n");
    EXPECT_NE(git("stash show -p --include-untracked stash@{0}").find("+unsaved"),
              std::string::npos);
    EXPECT_EQ(remote_main(), ref("HEAD"));
    EXPECT_EQ(read_file(device() / "file7.md"), "7\n");
    EXPECT_EQ(sync_ok().state, S::UpToDate);
}

// A snapshot with at least the packing threshold of new paths has Git write them straight into
// a pack; a large file still passes the LFS filter, a text file whose line ends the
// repository's attributes would normalise still keeps its bytes, and the history is whole.
TEST_F(Recovery, ManyNewPathsGoStraightIntoAPackAndKeepTheirConversions) {
    settings_.loose_object_threshold = 12;
    upload_first();
    const std::string big = large_content(lfs_size, 6);
    write_file(worktree_ / "scan.psd", big);
    write_file(worktree_ / ".gitattributes", "*.txt text eol=lf\n");
    write_file(worktree_ / "windows.txt", "one\r\ntwo\r\n");
    for (int i = 0; i < 20; ++i) {
        write_file(worktree_ / "many" / ("file" + std::to_string(i) + ".md"),
                   "file " + std::to_string(i) + "\n");
    }
    auto r = sync_ok();
    ASSERT_EQ(r.state, S::Uploaded) << r.message;
    EXPECT_EQ(r.head_commit, remote_main());
    const std::string pointer = git("cat-file -p HEAD:scan.psd");
    ASSERT_TRUE(pointer.starts_with("version https://git-lfs")) << pointer;
    const auto oid = pointer.find("oid sha256:");
    ASSERT_NE(oid, std::string::npos) << pointer;
    EXPECT_TRUE(fs::exists(lfs_store() / pointer.substr(oid + 11, 64))) << pointer;
    EXPECT_EQ(git("cat-file -p HEAD:windows.txt"), "one\r\ntwo\r\n");
    EXPECT_EQ(git("cat-file -p HEAD:many/file7.md"), "file 7\n");
    std::string counts = git("count-objects -v");
    EXPECT_NE(counts.find("count: "), std::string::npos);
    EXPECT_LT(std::stoull(counts.substr(counts.find("count: ") + 7)), 12u) << counts;
    EXPECT_EQ(counts.find("packs: 0\n"), std::string::npos) << counts;
    EXPECT_EQ(git("status --porcelain"), "");
    auto fsck = sh("git fsck --no-dangling --no-progress", worktree_);
    EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
    EXPECT_EQ(read_file(device() / "many" / "file19.md"), "file 19\n");
    EXPECT_TRUE(read_file(worktree_ / "scan.psd") == big);
}

}  // namespace
}  // namespace kestravon::dev_sync
