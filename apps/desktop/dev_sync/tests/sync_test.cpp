#include "kestravon/dev_sync/sync.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "kestravon/dev_sync/first_sync.h"
#include "kestravon/dev_sync/object_store_upkeep.h"
#include "kestravon/dev_sync/snapshot.h"
#include "kestravon/dev_sync/steady_state.h"
#include "kestravon/dev_sync/worktree_git_files.h"
#include "kestravon/dev_sync/worktree_staging.h"
#include "kestravon/testing/eventually.h"
#include "kestravon/testing/slow_git.h"
#include "kestravon/testing/small_disk.h"
#include "kestravon/testing/staging_git.h"
#include "kestravon/testing/temp_dir.h"
#include "kestravon/testing/time_scale.h"
#include "scenario.h"

namespace kestravon::dev_sync {
namespace {

using namespace std::chrono_literals;
using testing::FakeHub;
using testing::quoted;
using testing::read_file;
using testing::sh;
using testing::sh_ok;
using testing::TempDir;
using testing::write_file;
using K = DevelopmentSyncErrorKind;
using S = DevelopmentSyncState;
namespace fs = std::filesystem;

// Leaves the worktree as a checkout made without the engine's attributes file left it: every
// tracked file written again with the repository's conversions, and older than the index, so
// that Git trusts their recorded sizes and times.
void convert_as_an_older_checkout(const fs::path& worktree) {
    fs::remove(worktree / ".git" / "info" / "attributes");
    sh_ok(
        "git ls-files -z | xargs -0 rm -f && git checkout -- . && "
        "git ls-files -z | xargs -0 touch -d '2 minutes ago' && git update-index -q --refresh",
        worktree);
}

// First synchronisation, one test per road.

TEST_F(Scenario, NewWorktreeUploadsToAnEmptyRemote) {
    write_file(worktree_ / "project-files" / "plan.md", "plan\n");
    write_file(worktree_ / "README.md", "hi\n");
    auto r = sync_ok();
    EXPECT_EQ(r.state, S::Uploaded);
    EXPECT_EQ(r.uploaded_files, 2u);
    EXPECT_EQ(r.message, "已创建 Git 版本并向 GitHub 上传 2 个文件变更。");
    ASSERT_TRUE(r.head_commit);
    EXPECT_EQ(*r.head_commit, remote_main());
    EXPECT_EQ(ref("refs/kestravon/dev/pending"), std::nullopt);
    EXPECT_EQ(git("log -1 --format=%an%n%ae%n%s"),
              "Kestravon (@octo)\nocto@users.noreply.github.com\n同步项目上下文：2 项变化\n");
    EXPECT_EQ(read_file(device() / "project-files" / "plan.md"), "plan\n");
    EXPECT_EQ(stash_list(), "");
    EXPECT_EQ(git("log --format=%P"), "\n");  // a root commit
    // Nothing of the run stays in the worktree's parent or the temporary folder.
    for (const auto& e : fs::directory_iterator(worktree_.parent_path())) {
        EXPECT_EQ(e.path().filename(), "repo");
    }
}

TEST_F(Scenario, NewWorktreeDownloadsTheRemoteMain) {
    device_commit("mkdir -p knowledge-base && echo k > knowledge-base/k.md && echo r > README.md");
    auto r = sync_ok();
    EXPECT_EQ(r.state, S::Downloaded);
    EXPECT_EQ(r.downloaded_files, 2u);
    EXPECT_EQ(r.head_commit, remote_main());
    EXPECT_EQ(read_file(worktree_ / "knowledge-base" / "k.md"), "k\n");
    EXPECT_EQ(git("symbolic-ref HEAD"), "refs/heads/main\n");
    EXPECT_EQ(ref("refs/kestravon/dev/pending"), std::nullopt);
    auto again = sync_ok();
    EXPECT_EQ(again.state, S::UpToDate);
    EXPECT_EQ(again.head_commit, remote_main());
}

TEST_F(Scenario, NewWorktreeWithFilesAndARemoteMainIsRefusedUntouched) {
    device_commit("echo r > README.md");
    write_file(worktree_ / "mine.md", "local\n");
    EXPECT_EQ(sync_error(), K::InitialDivergence);
    EXPECT_FALSE(fs::exists(worktree_ / ".git"));
    for (const auto& e : fs::directory_iterator(worktree_.parent_path())) {
        EXPECT_EQ(e.path().filename(), "repo");
    }
}

TEST_F(Scenario, RemoteWithoutMainIsRefusedBeforeAnythingIsMade) {
    auto d = scratch_ / "dev-only";
    sh_ok("git init -q -b dev " + quoted(d) + " && cd " + quoted(d) +
          " && echo x > x && git add x && git commit -qm x && git push -q " + authed_url() +
          " dev 2>&1");
    EXPECT_EQ(sync_error(), K::MainBranchMissing);
    EXPECT_FALSE(fs::exists(worktree_ / ".git"));
}

TEST_F(Scenario, ExistingWorktreeMustBeTheEnginesOwn) {
    upload_first();
    sh_ok("git remote set-url origin " + hub_->base() + full_name + ".git", worktree_);
    EXPECT_EQ(sync_error(), K::RemoteOriginMismatch);
    sh_ok("git remote set-url origin " + hub_->base() + full_name, worktree_);
    record_.repository_full_name = "octo/other";
    hub_->create_repository("octo/other");
    EXPECT_EQ(sync_error(), K::WorkspaceStateUnsafe);  // the owner marker names octo/repo
}

TEST_F(Scenario, GitFolderThatIsALinkIsRefused) {
    auto elsewhere = scratch_ / "real-git";
    sh_ok("git init -q " + quoted(elsewhere));
    fs::create_directory_symlink(elsewhere / ".git", worktree_ / ".git");
    EXPECT_EQ(sync_error(), K::WorkspaceStateUnsafe);
}

TEST_F(Scenario, WrongTokenIsReauthorization) {
    support::SecretBuffer wrong("not-the-token");
    auto r = sync_workspace_at(record_, worktree_, wrong, settings_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::ReauthorizationRequired);
}

// GitHub answers Git under the old name of a renamed repository with a redirect, which Git is
// not let to follow; for a repository that is gone, or no longer reachable with the token, it
// answers "Repository not found.". Neither is a passing transport failure.
TEST_F(Scenario, ARepositoryThatMovedOrWentAwayIsToldApart) {
    upload_first();
    const std::filesystem::path fresh = scratch_ / "data" / "fresh";
    auto both_runs = [&](K expected, const char* what) {
        EXPECT_EQ(sync_error(), expected) << what << ", existing worktree";
        std::filesystem::remove_all(fresh);
        std::filesystem::create_directories(fresh);
        support::SecretBuffer secret(token);
        auto r = sync_workspace_at(record_, fresh, secret, settings_);
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error().kind(), expected) << what << ", new worktree";
    };
    hub_->rename_repository(full_name, "octo/renamed");
    both_runs(K::RepositoryMoved, "renamed");
    EXPECT_EQ(DevelopmentSyncError(K::RepositoryMoved).code(), "sync_repository_unsupported");
    hub_->rename_repository("octo/renamed", full_name);
    ASSERT_EQ(sync_ok().state, DevelopmentSyncState::UpToDate);

    hub_->revoke_access(full_name);
    both_runs(K::RepositoryNotFound, "access revoked");
    std::filesystem::remove(hub_->bare(full_name) / "fakehub-no-access");
    ASSERT_EQ(sync_ok().state, DevelopmentSyncState::UpToDate);

    std::filesystem::remove_all(hub_->bare(full_name));
    both_runs(K::RepositoryNotFound, "deleted");
}

// A retarget cut short (a kill between its steps) is completed by the next one, whichever step
// it reached; a worktree bound to a name the caller does not know is left as it is.
TEST_F(Scenario, ARetargetCutShortIsCompletedAndAnUnknownBindingRefused) {
    upload_first();
    const std::string renamed = "octo/renamed";
    const std::filesystem::path marker = worktree_ / ".git" / std::string(owner_marker_name);
    auto bind = [&](const std::string& origin, const std::string& owner) {
        sh_ok("git remote set-url origin " + hub_->base() + origin, worktree_);
        write_file(marker.string() + ".new", owner_marker_text(owner));
        std::filesystem::permissions(
            marker.string() + ".new",
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        std::filesystem::rename(marker.string() + ".new", marker);
    };
    struct Case {
        const char* what;
        std::string origin;
        std::string owner;
        std::vector<std::string> bound;
    };
    const std::vector<Case> cases = {
        {"not started", full_name, full_name, {full_name}},
        {"the origin moved", renamed, full_name, {renamed, full_name}},
        {"the origin and the marker moved", renamed, renamed, {renamed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bind(c.origin, c.owner);
        EXPECT_EQ(worktree_bound_names(worktree_, settings_), c.bound);
        ASSERT_TRUE(retarget_worktree(worktree_, {full_name}, renamed, settings_));
        EXPECT_EQ(sh("git remote get-url origin", worktree_).out, hub_->base() + renamed + "\n");
        EXPECT_EQ(read_file(marker), owner_marker_text(renamed));
        EXPECT_EQ(worktree_bound_names(worktree_, settings_), std::vector<std::string>{renamed});
    }

    // Half-way to a third name: only a caller that names it may move the worktree on.
    bind("octo/third", renamed);
    EXPECT_EQ(retarget_worktree(worktree_, {full_name}, renamed, settings_).error().kind(),
              K::RemoteOriginMismatch);
    EXPECT_EQ(sh("git remote get-url origin", worktree_).out, hub_->base() + "octo/third\n");
    ASSERT_TRUE(retarget_worktree(worktree_, {full_name, "octo/third"}, renamed, settings_));

    // A folder without a Git folder of its own is bound to nothing, whatever repository is
    // around it.
    const std::filesystem::path outer = scratch_ / "outer";
    std::filesystem::create_directories(outer / "inner");
    sh_ok("git init -q && git remote add origin " + hub_->base() + "octo/outer", outer);
    EXPECT_EQ(worktree_bound_names(outer / "inner", settings_), std::vector<std::string>{});

    hub_->rename_repository(full_name, renamed);
    record_.repository_full_name = renamed;
    write_file(worktree_ / "later.md", "later\n");
    EXPECT_EQ(sync_ok().state, S::Uploaded);
}

// Secret push protection refuses a snapshot that holds a token. The refusal carries GitHub's
// reason; the snapshot is set aside, not offered again, and nothing of the worktree is lost.
// Once the user took the token out (and edited another file meanwhile), the next run pushes one
// commit on the remote head, and the remote's history never held the token.
TEST_F(Scenario, APushRefusedForASecretIsSetAsideAndTheNextRunSendsTheWorktreeAsItIsNow) {
    upload_first();
    const std::string before = remote_main();
    hub_->protect_from_secrets(full_name, true);
    const std::string secret = "ghp_" + std::string(36, 'k');
    write_file(worktree_ / "config.md", "user octo\ntoken " + secret + "\n");

    auto refused = sync();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), K::PushRefused);
    EXPECT_EQ(refused.error().code(), "sync_push_refused");
    EXPECT_NE(refused.error().refusal().find("GH013: Repository rule violations found"),
              std::string::npos)
        << refused.error().refusal();
    EXPECT_NE(refused.error().refusal().find("Push cannot contain secrets"), std::string::npos);
    EXPECT_EQ(refused.error().refusal().find(secret), std::string::npos);
    EXPECT_EQ(remote_main(), before);
    // Set aside as a diverged snapshot is; main back on the remote head, the worktree as it was.
    const auto set_aside = recovery_refs();
    ASSERT_EQ(set_aside.size(), 1U);
    EXPECT_NE(git("show " + set_aside[0] + ":config.md").find(secret), std::string::npos);
    EXPECT_EQ(ref("HEAD"), before);
    EXPECT_EQ(ref("refs/kestravon/dev/pending"), std::nullopt);
    EXPECT_EQ(read_file(worktree_ / "config.md"), "user octo\ntoken " + secret + "\n");

    // Run again unchanged: refused again, and still nothing reaches the remote.
    auto again = sync();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), K::PushRefused);
    EXPECT_EQ(remote_main(), before);

    write_file(worktree_ / "config.md", "user octo\n");
    write_file(worktree_ / "notes.md", "second\n");
    auto r = sync_ok();
    EXPECT_EQ(r.state, DevelopmentSyncState::Uploaded) << r.message;
    const std::string bare = "--git-dir=" + quoted(hub_->bare(full_name));
    auto sh_ok_out = [](const std::string& script) {
        auto ran = sh(script);
        EXPECT_EQ(ran.code, 0) << script << "\n" << ran.err;
        return ran.out;
    };
    EXPECT_EQ(sh_ok_out("git " + bare + " rev-parse main~1"), before + "\n");
    EXPECT_EQ(sh_ok_out("git " + bare + " log -p --format=%H main").find(secret),
              std::string::npos);
    EXPECT_EQ(sh_ok_out("git " + bare + " show main:config.md"), "user octo\n");
    EXPECT_EQ(sh_ok_out("git " + bare + " show main:notes.md"), "second\n");
    EXPECT_EQ(read_file(worktree_ / "config.md"), "user octo\n");
    EXPECT_EQ(read_file(worktree_ / "notes.md"), "second\n");
}

// A protected main (GH006) refuses even the first snapshot of a new worktree: main goes back to
// no commit, and once the rule is lifted the next run uploads the worktree.
TEST_F(Scenario, APushRefusedByABranchRuleGoesOnOnceTheRuleIsLifted) {
    hub_->protect_main(full_name, true);
    write_file(worktree_ / "notes.md", "first\n");
    auto refused = sync();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), K::PushRefused);
    EXPECT_NE(refused.error().refusal().find("GH006: Protected branch update failed"),
              std::string::npos)
        << refused.error().refusal();
    EXPECT_NE(refused.error().refusal().find("declined"), std::string::npos);
    EXPECT_EQ(remote_main(), "");
    EXPECT_EQ(ref("HEAD"), std::nullopt);
    EXPECT_EQ(recovery_refs().size(), 1U);

    hub_->protect_main(full_name, false);
    auto r = sync_ok();
    EXPECT_EQ(r.state, DevelopmentSyncState::Uploaded) << r.message;
    EXPECT_EQ(r.head_commit, remote_main());
    EXPECT_EQ(read_file(worktree_ / "notes.md"), "first\n");
}

// An archived repository takes no push: told as such (no sign-in can help), nothing on the
// remote or in the worktree changes, and once it is unarchived the next run goes on.
TEST_F(Scenario, AnArchivedRepositoryIsReadOnlyUntilItIsUnarchived) {
    upload_first();
    const std::string before = remote_main();
    hub_->archive(full_name, true);
    write_file(worktree_ / "notes.md", "second\n");
    EXPECT_EQ(sync_error(), K::RepositoryReadOnly);
    EXPECT_EQ(DevelopmentSyncError(K::RepositoryReadOnly).code(), "sync_repository_read_only");
    EXPECT_EQ(remote_main(), before);
    EXPECT_EQ(read_file(worktree_ / "notes.md"), "second\n");

    hub_->archive(full_name, false);
    EXPECT_EQ(sync_ok().state, DevelopmentSyncState::Uploaded);
    EXPECT_NE(remote_main(), before);
}

// A download onto a disk with room for the fetched objects but not for the files: Git's
// checkout leaves the files it could not write out and still ends with status 0. That is the
// local disk's failure, not new local work beside a download.
TEST_F(Scenario, ACheckoutOntoAFullDiskIsTheLocalDisksFailure) {
    device_commit("head -c 1000000 /dev/urandom > big.bin && echo a > a.md");
    auto disk = testing::SmallDisk::mount(worktree_.parent_path(), 8 * 1024 * 1024);
    if (!disk) {
        GTEST_SKIP() << "this process may not mount a small file system";
    }
    std::filesystem::create_directories(worktree_);
    disk->fill(1536 * 1024);
    EXPECT_EQ(sync_error(), K::LocalDiskFull);
    EXPECT_EQ(DevelopmentSyncError(K::LocalDiskFull).code(), "sync_io_failed");
}

// Steady state, one test per row.

TEST_F(Scenario, SameCommitCleanIsUpToDateAndAStalePendingIsCleared) {
    upload_first();
    std::string head = remote_main();
    auto r = sync_ok();
    EXPECT_EQ(r, up_to_date_result(head));
    sh_ok("git update-ref refs/kestravon/dev/pending HEAD", worktree_);
    EXPECT_EQ(sync_ok(), up_to_date_result(head));
    EXPECT_EQ(ref("refs/kestravon/dev/pending"), std::nullopt);
}

// A new worktree's configuration and origin remote are written without a Git command, and no
// run asks Git for the origin's url that its configuration file names plainly.
TEST_F(Scenario, ConfigurationAndOriginTakeNoGitCommand) {
    const fs::path log = scratch_ / "git-commands.log";
    const fs::path wrapper = scratch_ / "git-logging";
    // Logs the command's name, past the "-c" and "-C" options.
    write_file(wrapper,
               "#!/bin/sh\nskip=\nfor a in \"$@\"; do\n"
               "  if [ -n \"$skip\" ]; then skip=; continue; fi\n"
               "  case \"$a\" in -c|-C) skip=1 ;; *) printf '%s\\n' \"$a\" >> " +
                   testing::quoted(log) + "; break ;; esac\ndone\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(wrapper, fs::perms(0755));
    settings_.programs.system_git = wrapper;
    auto commands = [&] {
        std::string text = fs::exists(log) ? read_file(log) : std::string();
        fs::remove(log);
        std::vector<std::string> names;
        for (std::size_t begin = 0; begin < text.size();) {
            const auto lf = text.find('\n', begin);
            names.push_back(text.substr(begin, lf - begin));
            begin = lf + 1;
        }
        return names;
    };
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        write_file(worktree_ / "notes.md", "run " + std::to_string(run) + "\n");
        EXPECT_EQ(sync_ok().state, S::Uploaded);
        const std::vector<std::string> names = commands();
        EXPECT_EQ(std::count(names.begin(), names.end(), "push"), 1);  // the log is kept
        EXPECT_EQ(std::count(names.begin(), names.end(), "config"), 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), "remote"), 0);
    }
}

// A run fetches only when the remote main it listed is not yet its remote-tracking reference.
TEST_F(Scenario, FetchesOnlyARemoteMainItDoesNotHaveYet) {
    upload_first();
    // Each fetch writes FETCH_HEAD anew.
    const fs::path fetch_head = worktree_ / ".git" / "FETCH_HEAD";
    auto fetched = [&] {
        bool was = fs::exists(fetch_head);
        fs::remove(fetch_head);
        return was;
    };
    fetched();
    std::string head = remote_main();
    // The push of the first run left the remote-tracking reference at what it pushed.
    EXPECT_EQ(ref("refs/remotes/origin/main"), head);
    EXPECT_EQ(sync_ok(), up_to_date_result(head));
    EXPECT_FALSE(fetched());
    // Without it, the run fetches once.
    sh_ok("git update-ref -d refs/remotes/origin/main", worktree_);
    EXPECT_EQ(sync_ok(), up_to_date_result(head));
    EXPECT_TRUE(fetched());
    EXPECT_EQ(ref("refs/remotes/origin/main"), head);
    EXPECT_EQ(sync_ok(), up_to_date_result(head));
    EXPECT_FALSE(fetched());

    device_commit("echo remote > notes.md");
    auto r = sync_ok();
    EXPECT_EQ(r.state, S::Downloaded);
    EXPECT_TRUE(fetched());
    EXPECT_EQ(r.head_commit, remote_main());
    EXPECT_EQ(read_file(worktree_ / "notes.md"), "remote\n");
}

TEST_F(Scenario, SameCommitWithLocalChangesUploadsASnapshot) {
    upload_first();
    write_file(worktree_ / "notes.md", "second\n");
    write_file(worktree_ / "shared-files" / "b.txt", "b\n");
    auto r = sync_ok("Reviewed change\n\nwith body\n");
    EXPECT_EQ(r.state, S::Uploaded);
    EXPECT_EQ(r.uploaded_files, 2u);
    EXPECT_EQ(r.head_commit, remote_main());
    EXPECT_EQ(git("log -1 --format=%B"), "Reviewed change\n\nwith body\n\n");
    EXPECT_EQ(ref("refs/kestravon/dev/pending"), std::nullopt);
    EXPECT_EQ(read_file(device() / "shared-files" / "b.txt"), "b\n");
}

TEST_F(Scenario, PendingThatIsNotHeadIsRefused) {
    upload_first();
    sh_ok(
        "c=$(git commit-tree -m stray $(git write-tree)) && "
        "git update-ref refs/kestravon/dev/pending $c",
        worktree_);
    EXPECT_EQ(sync_error(), K::WorkspaceStateUnsafe);
}

TEST_F(Scenario, RemoteAheadFastForwardsAndStashesLocalEdits) {
    upload_first();
    device_commit("echo remote > notes.md && echo n > new.md");
    write_file(worktree_ / "draft.md", "unsaved\n");
    auto r = sync_ok();
    EXPECT_EQ(r.state, S::Downloaded);
    EXPECT_EQ(r.downloaded_files, 2u);
    EXPECT_EQ(r.head_commit, remote_main());
    EXPECT_EQ(read_file(worktree_ / "notes.md"), "remote\n");
    EXPECT_FALSE(fs::exists(worktree_ / "draft.md"));
    EXPECT_EQ(stash_list(), "On main: Kestravon interrupted snapshot before remote refresh\n");
    EXPECT_EQ(recovery_refs(), std::vector<std::string>{});
}

// The repository's attributes ask for CRLF line ends and expanded keywords. A worktree the
// engine configures checks out the repository's bytes; one made before the engine wrote its
// attributes file holds converted files, which its next run checks out again (leaving a file
// with a change of its own alone, and committing that change as it stands).
TEST_F(Scenario, FilesArriveByteForByteAndAnOlderWorktreesConvertedFilesAreMended) {
    upload_first();
    device_commit(
        "printf '* text eol=crlf\\n*.txt ident\\n' > .gitattributes && "
        "printf 'line\\n$Id$\\n' > ids.txt && printf 'a\\nb\\n' > mine.txt");
    ASSERT_EQ(sync_ok().state, S::Downloaded);
    EXPECT_EQ(read_file(worktree_ / "ids.txt"), "line\n$Id$\n");
    EXPECT_EQ(read_file(worktree_ / "notes.md"), "first\n");

    convert_as_an_older_checkout(worktree_);
    ASSERT_EQ(read_file(worktree_ / "notes.md"), "first\r\n");
    ASSERT_NE(read_file(worktree_ / "ids.txt"), "line\n$Id$\n");
    write_file(worktree_ / "mine.txt", "a\nb\nmine\n");

    auto r = sync_ok();
    EXPECT_EQ(r.state, S::Uploaded) << r.message;
    EXPECT_EQ(read_file(worktree_ / "notes.md"), "first\n");
    EXPECT_EQ(read_file(worktree_ / "ids.txt"), "line\n$Id$\n");
    EXPECT_EQ(read_file(worktree_ / "mine.txt"), "a\nb\nmine\n");
    EXPECT_EQ(read_file(worktree_ / ".git" / "info" / "attributes"),
              std::string(worktree_attributes_text));
    // Those two, and .gitattributes, whose bytes the attributes did not change.
    EXPECT_NE(std::find(r.log.begin(), r.log.end(),
                        "checked 3 files out again as the repository holds them"),
              r.log.end());
    EXPECT_EQ(git("show HEAD:mine.txt"), "a\nb\nmine\n");
    EXPECT_EQ(git("show HEAD:notes.md"), "first\n");
    EXPECT_EQ(git("status --porcelain"), "");
}

// So many converted files that one answer of Git about their attributes would pass what a run
// keeps of a child's output: every one of them is still checked out again.
TEST_F(Scenario, AnOlderWorktreesConvertedFilesAreMendedPastOneAnswersSize) {
    upload_first();
    // Four folders of 80 Chinese characters: about 1,000 bytes a path, which the answer
    // repeats once per attribute asked.
    std::string folder;
    for (int level = 0; level < 4; ++level) {
        for (int i = 0; i < 80; ++i) {
            folder += "资";
        }
        folder += "/";
    }
    constexpr int files = 600;
    device_commit("printf '* text eol=crlf\\n' > .gitattributes && mkdir -p " +
                  testing::quoted(folder) + " && for i in $(seq 1 " + std::to_string(files) +
                  "); do printf 'a\\nb\\n' > " + testing::quoted(folder) + "f-$i.txt; done");
    ASSERT_EQ(sync_ok().state, S::Downloaded);
    convert_as_an_older_checkout(worktree_);
    const fs::path last = worktree_ / (folder + "f-" + std::to_string(files) + ".txt");
    ASSERT_EQ(read_file(last), "a\r\nb\r\n");
    auto answer =
        sh("git ls-files -z | git check-attr -z --stdin ident eol working-tree-encoding filter | "
           "wc -c",
           worktree_);
    ASSERT_GT(std::stoull(answer.out), output_cap) << "the fixture must pass one answer's size";

    auto r = sync_ok();
    EXPECT_EQ(r.state, S::UpToDate) << r.message;
    EXPECT_EQ(read_file(last), "a\nb\n");
    EXPECT_EQ(read_file(worktree_ / (folder + "f-1.txt")), "a\nb\n");
    EXPECT_EQ(read_file(worktree_ / "notes.md"), "first\n");
    // The files, notes.md and .gitattributes.
    EXPECT_NE(std::find(r.log.begin(), r.log.end(),
                        "checked " + std::to_string(files + 2) +
                            " files out again as the repository holds them"),
              r.log.end());
    EXPECT_EQ(git("status --porcelain"), "");
}

// A run killed after it wrote the attributes file and before it checked the converted files out
// again: the next run still checks them out again, and no later look at the files finds their
// converted bytes to commit.
TEST_F(Scenario, ARunKilledBeforeItCheckedConvertedFilesOutAgainLeavesThatToTheNext) {
    upload_first();
    device_commit(
        "printf '* text eol=crlf\\n*.txt ident\\n' > .gitattributes && "
        "printf 'line\\n$Id$\\n' > ids.txt");
    ASSERT_EQ(sync_ok().state, S::Downloaded);
    convert_as_an_older_checkout(worktree_);
    ASSERT_EQ(read_file(worktree_ / "notes.md"), "first\r\n");
    const std::string before = remote_main();

    const auto told = scratch_ / "at-checkout";
    settings_.programs.system_git = git_stopping_at("--index-info", told);
    const pid_t run = ::fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        ::_exit(sync() ? 0 : 1);
    }
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(told); }, 60s));
    const pid_t stopped_git = std::stoi(read_file(told));
    ::kill(run, SIGKILL);
    ::waitpid(run, nullptr, 0);
    ::kill(-stopped_git, SIGKILL);  // the git child leads a process group of its own
    ASSERT_TRUE(fs::exists(worktree_ / ".git" / "info" / "attributes"));
    ASSERT_EQ(read_file(worktree_ / "notes.md"), "first\r\n");

    settings_.programs.system_git = "/usr/bin/git";
    auto r = sync_ok();
    EXPECT_EQ(r.state, S::UpToDate) << r.message;
    EXPECT_EQ(read_file(worktree_ / "notes.md"), "first\n");
    EXPECT_EQ(read_file(worktree_ / "ids.txt"), "line\n$Id$\n");
    EXPECT_NE(std::find(r.log.begin(), r.log.end(),
                        "checked 3 files out again as the repository holds them"),
              r.log.end());
    // Files newer than the index are hashed again by the next run.
    sh_ok("git ls-files -z | xargs -0 touch", worktree_);
    EXPECT_EQ(sync_ok().state, S::UpToDate);
    EXPECT_EQ(remote_main(), before);
    EXPECT_EQ(git("status --porcelain"), "");
}

TEST_F(Scenario, RemoteAheadWithAPendingNotOnTheRemoteIsRefused) {
    upload_first();
    device_commit("echo remote > notes.md");
    sh_ok(
        "c=$(git commit-tree -p HEAD -m stray $(git write-tree)) && "
        "git update-ref refs/kestravon/dev/pending $c",
        worktree_);
    EXPECT_EQ(sync_error(), K::WorkspaceStateUnsafe);
}

TEST_F(Scenario, FailedPushIsRetriedFromThePendingSnapshot) {
    upload_first();
    write_file(worktree_ / "notes.md", "second\n");
    hub_->fail_next_push();
    EXPECT_EQ(sync_error(), K::GitTransportFailed);
    auto pending = ref("refs/kestravon/dev/pending");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending, ref("HEAD"));
    EXPECT_NE(remote_main(), *pending);
    auto r = sync_ok();
    EXPECT_EQ(r.state, S::Uploaded);
    EXPECT_EQ(r.uploaded_files, 1u);
    EXPECT_EQ(r.head_commit, pending);
    EXPECT_EQ(remote_main(), *pending);
    EXPECT_EQ(ref("refs/kestravon/dev/pending"), std::nullopt);
}

TEST_F(Scenario, FailedPushOfASnapshotThatDeletesIsRetriedNotRefused) {
    write_file(worktree_ / "keep.md", "k\n");
    upload_first("gone.md");
    fs::remove(worktree_ / "gone.md");
    hub_->fail_next_push();
    EXPECT_EQ(sync_error(), K::GitTransportFailed);
    auto r = sync_ok();
    EXPECT_EQ(r.state, S::Uploaded);
    EXPECT_EQ(remote_main(), ref("HEAD"));
    EXPECT_FALSE(fs::exists(device() / "gone.md"));
}

TEST_F(Scenario, PendingSnapshotAheadGetsNewLocalChangesOnTop) {
    upload_first();
    write_file(worktree_ / "notes.md", "second\n");
    hub_->fail_next_push();
    EXPECT_EQ(sync_error(), K::GitTransportFailed);
    auto old_pending = ref("refs/kestravon/dev/pending");
    write_file(worktree_ / "more.md", "m\n");
    auto r = sync_ok();
    EXPECT_EQ(r.state, S::Uploaded);
    EXPECT_EQ(r.uploaded_files, 2u);
    EXPECT_EQ(git("rev-parse HEAD~1").substr(0, 40), *old_pending);
    EXPECT_EQ(remote_main(), ref("HEAD"));
}

TEST_F(Scenario, ForeignLocalCommitsAreRefused) {
    upload_first();
    write_file(worktree_ / "other.md", "o\n");
    sh_ok("git add -A && git commit -qm foreign", worktree_);
    EXPECT_EQ(sync_error(), K::WorkspaceStateUnsafe);
    sh_ok("git rm -q notes.md other.md && git commit -qm deletes", worktree_);
    EXPECT_EQ(sync_error(), K::DeletionUnsupported);
    EXPECT_NE(remote_main(), ref("HEAD"));
}

TEST_F(Scenario, DivergedSnapshotIsSetAsideUnderRecovery) {
    upload_first();
    write_file(worktree_ / "notes.md", "mine\n");
    hub_->fail_next_push();
    EXPECT_EQ(sync_error(), K::GitTransportFailed);
    std::string mine = ref("HEAD").value();
    device_commit("echo theirs > notes.md");
    write_file(worktree_ / "late.md", "late\n");
    auto r = sync_ok();
    EXPECT_EQ(r.state, S::Downloaded);
    EXPECT_GE(r.downloaded_files, 1u);
    EXPECT_EQ(r.head_commit, remote_main());
    EXPECT_EQ(read_file(worktree_ / "notes.md"), "theirs\n");
    EXPECT_EQ(recovery_refs(), std::vector<std::string>{"refs/kestravon/dev/recovery/" + mine});
    EXPECT_EQ(stash_list(), "On main: Kestravon interrupted snapshot before remote refresh\n");
    EXPECT_EQ(ref("refs/kestravon/dev/pending"), std::nullopt);
    EXPECT_EQ(git("show " + mine + ":notes.md"), "mine\n");
}

TEST_F(Scenario, EmptyRemoteRetriesThePendingFirstSnapshot) {
    write_file(worktree_ / "a.md", "a\n");
    hub_->fail_next_push();
    EXPECT_EQ(sync_error(), K::GitTransportFailed);
    auto pending = ref("refs/kestravon/dev/pending");
    ASSERT_TRUE(pending);
    EXPECT_EQ(remote_main(), "");
    auto r = sync_ok();
    EXPECT_EQ(r.state, S::Uploaded);
    EXPECT_EQ(r.uploaded_files, 1u);
    EXPECT_EQ(remote_main(), *pending);
}

TEST_F(Scenario, EmptyRemoteWithAnUnmarkedCommitIsRefused) {
    write_file(worktree_ / "a.md", "a\n");
    hub_->fail_next_push();
    EXPECT_EQ(sync_error(), K::GitTransportFailed);
    sh_ok("git update-ref -d refs/kestravon/dev/pending", worktree_);
    EXPECT_EQ(sync_error(), K::WorkspaceStateUnsafe);
}

TEST_F(Scenario, WorktreeWithoutCommitsTakesTheRemoteMain) {
    // A first snapshot that failed after the repository was installed leaves no commit.
    settings_.programs.program_folder = scratch_ / "no-lfs";
    testing::sparse_file(worktree_ / "big.bin", 12 * 1024 * 1024);
    EXPECT_EQ(sync_error(), K::LfsUnavailable);
    ASSERT_TRUE(fs::is_directory(worktree_ / ".git"));
    EXPECT_EQ(ref("HEAD"), std::nullopt);
    device_commit("echo r > README.md");
    EXPECT_EQ(sync_error(), K::InitialDivergence);  // big.bin is still there
    fs::remove(worktree_ / "big.bin");
    auto r = sync_ok();
    EXPECT_EQ(r.state, S::Downloaded);
    EXPECT_EQ(r.downloaded_files, 1u);
    EXPECT_EQ(r.head_commit, remote_main());
}

TEST_F(Scenario, IgnoredFilesAreRefused) {
    upload_first();
    write_file(worktree_ / "README.md", "r\n");
    write_file(worktree_ / "x" / "cache.tmp", "t\n");
    sh_ok("printf 'cache.tmp\\n' > .git/info/exclude", worktree_);
    EXPECT_EQ(sync_error(), K::UnsafeFile);
}

TEST_F(Scenario, PostPushResultWithoutAReadableStatusIsUnconfirmed) {
    auto runner = GitRunner::create(nullptr, settings_.programs);
    auto r = post_push_result(context(runner), 3, std::string(40, 'a'));  // not a repository
    EXPECT_EQ(r.state, S::NeedsAttention);
    EXPECT_EQ(r.uploaded_files, 3u);
    EXPECT_EQ(r.message,
              "GitHub 上传已经完成，但 Kestravon 无法确认同步结束后是否又有本地编辑；"
              "请检查目录状态后再同步一次。");
    auto none = downloaded_result(context(runner), 1);
    ASSERT_FALSE(none);
}

// Large files travel through Git LFS between two engine worktrees.
TEST_F(Scenario, LargeFileTravelsThroughLfsAndArrivesIntact) {
    std::string big(12 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    write_file(worktree_ / "project-files" / "scan.psd", big);
    write_file(worktree_ / "notes.md", "n\n");
    auto up = sync_ok();
    ASSERT_EQ(up.state, S::Uploaded) << up.message;
    EXPECT_NE(read_file(worktree_ / ".gitattributes")
                  .find("project-files/scan.psd filter=lfs diff=lfs merge=lfs -text"),
              std::string::npos);
    std::string stored = git("cat-file -p HEAD:project-files/scan.psd");
    EXPECT_TRUE(stored.starts_with("version https://git-lfs.github.com/spec/v1\n")) << stored;

    auto other = scratch_ / "data2" / "repo";
    fs::create_directories(other);
    support::SecretBuffer secret(token);
    auto down = sync_workspace_at(record_, other, secret, settings_);
    ASSERT_TRUE(down) << kind_name(down.error().kind());
    EXPECT_EQ(down->state, S::Downloaded) << down->message;
    EXPECT_TRUE(read_file(other / "project-files" / "scan.psd") == big);
    auto steady = sync_workspace_at(record_, other, secret, settings_);
    ASSERT_TRUE(steady) << kind_name(steady.error().kind());
    EXPECT_EQ(steady->state, S::UpToDate) << steady->message;
}

TEST_F(Scenario, WithoutGitLfsOnlyLargeWorkIsRefused) {
    settings_.programs.program_folder = scratch_ / "no-lfs";
    upload_first();
    testing::sparse_file(worktree_ / "big.bin", 12 * 1024 * 1024);
    EXPECT_EQ(sync_error(), K::LfsUnavailable);
    EXPECT_EQ(git("status --porcelain"), "?? big.bin\n");
    fs::remove(worktree_ / "big.bin");
    write_file(worktree_ / "small.md", "s\n");
    auto r = sync_ok();
    EXPECT_EQ(r.state, S::Uploaded);
}

// A first snapshot too large for one staging command within its limit: as on a busy machine,
// staging more than four files at once never ends within it, and every third staging command
// is cut off besides. Staged in batches of two, each run keeps what it staged, and the runs
// finish; staged in one command, every run meets the same wall and keeps nothing.
struct SlowStaging {
    std::size_t batch_paths;
    int most_runs;  // to finish; 0: never
};

class FirstSnapshotOnASlowMachine : public Scenario,
                                    public ::testing::WithParamInterface<SlowStaging> {};

TEST_P(FirstSnapshotOnASlowMachine, FinishesWithinBoundedRunsEachMakingProgress) {
    const SlowStaging c = GetParam();
    constexpr int files = 12;
    for (int i = 0; i < files; ++i) {
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        write_file(worktree_ / (i % 2 == 0 ? "notes" : "data") / ("f" + n + ".md"),
                   "file " + std::to_string(i) + "\n");
    }
    settings_.programs.system_git = testing::write_staging_git(scratch_.path(), 4, 3);
    settings_.staging.batch_paths = c.batch_paths;
    settings_.staging.base_limit = 5s;  // what a stuck command waits; real ones take well under
    // The other work that grows with the data starts from that limit too: counted slowly, so
    // that on a busy machine only the staging meets it.
    settings_.staging.slowest_entries_per_second = 1;
    settings_.staging.slowest_upload_bytes_per_second = 1;
    const auto staged = [&] {
        auto out = sh("git ls-files 2>/dev/null | wc -l", worktree_);
        return out.code == 0 ? std::stoi(out.out) : 0;
    };
    int runs = 0;
    int before = 0;
    bool finished = false;
    // Two runs that keep nothing are as many as any number.
    const int most_runs = c.most_runs != 0 ? c.most_runs : 2;
    while (runs < most_runs && !finished) {
        ++runs;
        auto r = sync();
        if (r) {
            finished = true;
            EXPECT_EQ(r->state, S::Uploaded) << r->message;
            break;
        }
        EXPECT_EQ(r.error().kind(), K::ProcessTimedOut);
        const int now = staged();
        if (c.most_runs != 0) {
            EXPECT_GT(now, before) << "run " << runs << " kept nothing";
        } else {
            EXPECT_EQ(now, 0) << "run " << runs;
        }
        before = now;
    }
    if (c.most_runs == 0) {
        EXPECT_FALSE(finished);
        EXPECT_EQ(remote_main(), "");
        return;
    }
    ASSERT_TRUE(finished) << "not finished after " << runs << " runs";
    EXPECT_EQ(remote_main(), ref("HEAD"));
    EXPECT_EQ(sh("git ls-tree -r --name-only HEAD | wc -l", worktree_).out, "12\n");
    EXPECT_EQ(read_file(device() / "data" / "f11.md"), "file 11\n");
    EXPECT_EQ(git("status --porcelain"), "");
}

INSTANTIATE_TEST_SUITE_P(Staging, FirstSnapshotOnASlowMachine,
                         ::testing::Values(
                             // Two batches of two a run before the third is cut off.
                             SlowStaging{2, 3},
                             // All twelve in one add: over the limit in every run.
                             SlowStaging{1000, 0}));

// Git work whose length grows with the data is given the time its data takes, not one wall:
// each command below starts only after a few seconds more than the base limit and what it
// handles would earn at fast rates. Counted at rates slow enough for its bytes or entries (one
// a second), it finishes and the first sync uploads; at fast rates, it is cut off.
struct SlowWork {
    const char* name;
    const char* command;
    bool counted;
};

class WorkThatGrowsWithTheData : public Scenario, public ::testing::WithParamInterface<SlowWork> {};

// The base limit, in whole seconds, that a quick command keeps on a busy machine.
std::chrono::seconds slow_work_base() {
    return std::chrono::ceil<std::chrono::seconds>(testing::scaled(3s));
}

void count_slowly_or_fast(StagingLimits& limits, bool slowly) {
    const std::uint64_t rate = slowly ? 1 : 1ULL << 40;
    limits.base_limit = slow_work_base();
    limits.slowest_bytes_per_second = rate;
    limits.slowest_entries_per_second = rate;
    limits.slowest_upload_bytes_per_second = rate;
}

TEST_P(WorkThatGrowsWithTheData, IsGivenTheTimeItsDataTakes) {
    const SlowWork c = GetParam();
    // 60 entries of 30 bytes and more: a minute or more at one a second.
    for (int i = 0; i < 60; ++i) {
        write_file(worktree_ / "notes" / ("n" + std::to_string(i) + ".md"),
                   "a note of a large project, number " + std::to_string(i) + "\n");
    }
    settings_.programs.system_git =
        testing::write_slow_git(scratch_.path(), c.command, slow_work_base() + testing::scaled(3s));
    count_slowly_or_fast(settings_.staging, c.counted);
    auto r = sync();
    if (!c.counted) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), K::ProcessTimedOut);
        EXPECT_EQ(remote_main(), "");
        return;
    }
    ASSERT_TRUE(r) << kind_name(r.error().kind());
    EXPECT_EQ(r->state, S::Uploaded) << r->message;
    EXPECT_EQ(remote_main(), ref("HEAD"));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, WorkThatGrowsWithTheData,
    ::testing::Values(SlowWork{"push_of_its_bytes", "push", true},
                      SlowWork{"push_without_them", "push", false},
                      SlowWork{"index_written_as_trees_of_its_entries", "write-tree", true},
                      SlowWork{"index_written_without_them", "write-tree", false},
                      SlowWork{"tree_check_of_its_blobs", "grep", true},
                      SlowWork{"tree_check_without_them", "grep", false}),
    [](const ::testing::TestParamInfo<SlowWork>& param) { return param.param.name; });

// The packing of loose objects is given the time of their bytes and their count.
TEST(PackingLooseObjects, IsGivenTheTimeOfWhatItPacks) {
    for (const bool counted : {true, false}) {
        SCOPED_TRACE(counted ? "counted slowly" : "counted fast");
        TempDir scratch;
        const fs::path wt = scratch.path() / "repo";
        sh_ok("git init -q " + quoted(wt));
        // Staged, so that the packing takes them.
        for (int i = 0; i < 40; ++i) {
            write_file(wt / ("f" + std::to_string(i)), "object " + std::to_string(i) + "\n");
        }
        sh_ok("git add .", wt);
        ProgramLocation programs;
        programs.system_git = testing::write_slow_git(scratch.path(), "repack",
                                                      slow_work_base() + testing::scaled(3s));
        StagingLimits limits;
        count_slowly_or_fast(limits, counted);
        const GitRunner runner = GitRunner::create(nullptr, programs, limits);
        const RunContext run{runner, wt, "version https://git-lfs.github.com/spec/v1", 1};
        auto packed = pack_loose_objects(run);
        if (counted) {
            ASSERT_TRUE(packed) << kind_name(packed.error().kind());
            EXPECT_TRUE(*packed);
            EXPECT_EQ(loose_object_count(run).value_or(99), 0u);
        } else {
            ASSERT_FALSE(packed);
            EXPECT_EQ(packed.error().kind(), K::ProcessTimedOut);
        }
    }
}

// The index entries a caller hands back go back to HEAD's, or out of the index before a first
// commit; each path is taken literally, so that a name with a pattern's characters touches no
// other path, and the worktree is left as it is.
TEST(RestoringIndexEntries, PutsBackExactlyThePathsNamed) {
    for (const bool committed : {true, false}) {
        SCOPED_TRACE(committed ? "after a commit" : "before a first commit");
        TempDir scratch;
        const fs::path wt = scratch.path() / "repo";
        sh_ok("git init -q " + quoted(wt));
        write_file(wt / "kept.md", "as committed\n");
        if (committed) {
            sh_ok("git add kept.md && git -c user.name=t -c user.email=t@t commit -qm base", wt);
        }
        write_file(wt / "kept.md", "staged since\n");
        write_file(wt / "new*.md", "a copy taken back\n");
        write_file(wt / "newer.md", "staged by the user\n");
        sh_ok("git add -A", wt);
        ASSERT_TRUE(
            restore_index_entries(wt, ProgramLocation{}, {"kept.md", "new*.md", "gone.md"}));
        EXPECT_EQ(sh("git ls-files", wt).out, committed ? "kept.md\nnewer.md\n" : "newer.md\n");
        if (committed) {
            EXPECT_EQ(sh("git diff --cached --name-only", wt).out, "newer.md\n");
        }
        EXPECT_EQ(read_file(wt / "kept.md"), "staged since\n");
        EXPECT_TRUE(fs::exists(wt / "new*.md"));
    }
}

// Snapshot details.
// Snapshot details.

TEST(CommitMessageChoice, GivenMessageOnlyWhenUsable) {
    EXPECT_TRUE(usable_commit_message(std::string(32768, 'm')));
    EXPECT_FALSE(usable_commit_message(std::string(32769, 'm')));
    EXPECT_FALSE(usable_commit_message(std::string()));
    EXPECT_FALSE(usable_commit_message(std::string(" \n\t\n")));
    EXPECT_FALSE(usable_commit_message(std::string("\xe3\x80\x80")));  // ideographic space
    EXPECT_FALSE(usable_commit_message(std::nullopt));
    EXPECT_TRUE(usable_commit_message(std::string("\n\ntitle\n\n")));
}

TEST_F(Scenario, SnapshotDetails) {
    upload_first();
    auto runner = GitRunner::create(nullptr, settings_.programs);
    auto run = context(runner);
    // Nothing to commit: refused, nothing moves.
    std::string head = ref("HEAD").value();
    auto unchanged = commit_snapshot(run, 0, AllowUnchanged::No, std::nullopt);
    ASSERT_FALSE(unchanged);
    EXPECT_EQ(unchanged.error().kind(), K::GitInternalFailed);
    EXPECT_EQ(ref("HEAD"), head);
    EXPECT_EQ(ref("refs/kestravon/dev/pending"), std::nullopt);

    // A message with leading and trailing empty lines reaches the commit unchanged (Git
    // itself adds nothing to commit-tree's message but the final line feed).
    write_file(worktree_ / "notes.md", "changed\n");
    auto made = commit_snapshot(run, 1, AllowUnchanged::No, std::string("\n\ntitle\n\n"));
    ASSERT_TRUE(made);
    EXPECT_EQ(git("cat-file commit HEAD").substr(git("cat-file commit HEAD").find("\n\n") + 2),
              "\n\ntitle\n\n");
    EXPECT_EQ(ref("refs/kestravon/dev/pending"), *made);
    EXPECT_EQ(git("rev-parse HEAD~1").substr(0, 40), head);

    // The next snapshot stacks on the pending one and moves the pending reference along.
    write_file(worktree_ / "notes.md", "again\n");
    auto stacked = commit_snapshot(run, 1, AllowUnchanged::No, std::string(32769, 'x'));
    ASSERT_TRUE(stacked);
    EXPECT_EQ(ref("refs/kestravon/dev/pending"), *stacked);
    EXPECT_EQ(git("log -1 --format=%s"), "更新项目说明：notes.md\n");

    // The remote has not seen any of this and did not move: a push goes through.
    EXPECT_TRUE(push_main(run, authed_url()));
    EXPECT_EQ(remote_main(), *stacked);
    EXPECT_TRUE(clear_pending_push(run));
    EXPECT_EQ(ref("refs/kestravon/dev/pending"), std::nullopt);
    EXPECT_TRUE(clear_pending_push(run));
}

TEST_F(Scenario, PushRefusedBecauseTheRemoteMovedIsRemoteChanged) {
    upload_first();
    device_commit("echo remote > notes.md");
    write_file(worktree_ / "local.md", "l\n");
    support::SecretBuffer secret(token);
    auto runner = GitRunner::create(nullptr, settings_.programs);
    auto run = context(runner);
    ASSERT_TRUE(commit_snapshot(run, 1, AllowUnchanged::No, std::nullopt));
    auto pushed = push_main(run, authed_url());
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().kind(), K::RemoteChanged);
    EXPECT_TRUE(ref("refs/kestravon/dev/pending"));
}

TEST(RemoteHeads, ParsesTheBranchList) {
    const std::string a(40, 'a');
    const std::string b(40, 'B');
    EXPECT_EQ(parse_remote_heads(""), SyncExpected<std::optional<std::string>>(std::nullopt));
    EXPECT_EQ(parse_remote_heads(a + "\trefs/heads/dev\r\n" + b + "\trefs/heads/main\r\n\n"),
              SyncExpected<std::optional<std::string>>(b));
    EXPECT_EQ(parse_remote_heads(a + "\trefs/heads/main\n" + b + "\trefs/heads/main\n"),
              SyncExpected<std::optional<std::string>>(b));
    struct Case {
        std::string output;
        K expected;
    };
    const Case cases[] = {
        {a + "\trefs/heads/dev\n", K::MainBranchMissing},
        {a.substr(0, 7) + "\trefs/heads/main\n", K::RemoteResponseInvalid},
        {a + " refs/heads/main\n", K::RemoteResponseInvalid},
        {a + "\trefs/tags/v1\n", K::RemoteResponseInvalid},
        {a + "0\trefs/heads/main\n", K::RemoteResponseInvalid},
        {a + "\trefs/heads/ma\xffin\n", K::RemoteResponseInvalid},
    };
    for (const auto& c : cases) {
        auto r = parse_remote_heads(c.output);
        ASSERT_FALSE(r) << c.output;
        EXPECT_EQ(r.error().kind(), c.expected) << c.output;
    }
}

TEST_F(Scenario, RepositoryTheEngineDidNotBuildIsRefused) {
    device_commit("echo r > README.md");
    sh_ok("git init -q -b main . && git remote add origin " + hub_->base() + full_name, worktree_);
    auto r = sync();  // no owner marker
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::WorkspaceStateUnsafe);
}

// The lock.

TEST(WorkspaceLockTest, OneHolderPerWorktreeAlsoThroughALink) {
    TempDir scratch;
    fs::create_directories(scratch / "wt");
    fs::create_directory_symlink(scratch / "wt", scratch / "link");
    EXPECT_EQ(lock_file_name(scratch / "wt"), lock_file_name(scratch / "link"));
    auto first = WorkspaceLock::acquire(scratch / "wt");
    ASSERT_TRUE(first);
    auto second = WorkspaceLock::acquire(scratch / "link");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), K::SyncInProgress);
    EXPECT_TRUE(WorkspaceLock::acquire(scratch / "other-missing").error() ==
                DevelopmentSyncError(K::WorkspaceStateUnsafe));
    first = std::unexpected(DevelopmentSyncError(K::GitInternalFailed));  // releases
    EXPECT_TRUE(WorkspaceLock::acquire(scratch / "link"));
    struct stat st {};
    ASSERT_EQ(::lstat(lock_folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (!fs::is_directory("/private/tmp")) {
        EXPECT_EQ(lock_folder(),
                  fs::path("/tmp/kestravon-dev-locks-" + std::to_string(::getuid())));
    }
}

TEST(WorkspaceLockTest, LockFileThatIsALinkIsRefused) {
    TempDir scratch;
    fs::create_directories(scratch / "wt");
    auto name = lock_file_name(scratch / "wt").value();
    fs::create_directories(lock_folder());
    fs::create_symlink(scratch / "target", lock_folder() / name);
    auto r = WorkspaceLock::acquire(scratch / "wt");
    fs::remove(lock_folder() / name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::WorkspaceStateUnsafe);
}

TEST(RepositoryName, Rule) {
    EXPECT_TRUE(repository_full_name_valid("octo/repo"));
    EXPECT_TRUE(repository_full_name_valid("a/" + std::string(199, 'b')));
    EXPECT_FALSE(repository_full_name_valid("a/" + std::string(200, 'b')));
    for (const char* bad :
         {"/repo", "octo/", "a/b/c", "octo/re po", "octo/r\xc3\xa9po", "repo", ""}) {
        EXPECT_FALSE(repository_full_name_valid(bad)) << bad;
    }
}

TEST_F(Scenario, InvalidNameIsRefusedAndTheLockReleased) {
    record_.repository_full_name = "octo/re po";
    EXPECT_EQ(sync_error(), K::RepositoryNameInvalid);
    EXPECT_TRUE(WorkspaceLock::acquire(worktree_));
}

TEST_F(Scenario, SecondProcessOnTheSameWorktreeGetsSyncInProgressAtOnce) {
    upload_first();
    write_file(worktree_ / "notes.md", "held\n");
    hub_->stall_next_push();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        support::SecretBuffer secret(token);
        (void)sync_workspace_at(record_, worktree_, secret, settings_);
        ::_exit(0);
    }
    // The stalled push has begun once the hub consumed its control file. The bound is only a
    // backstop: a loaded machine can take minutes to get the first run that far.
    ASSERT_TRUE(testing::eventually(
        [&] { return !fs::exists(scratch_ / "hub" / ".stall-next-push"); }, 300s));
    // The same project reached through a linked data root.
    fs::create_directory_symlink(scratch_ / "data", scratch_ / "data-link");
    auto started = std::chrono::steady_clock::now();
    support::SecretBuffer secret(token);
    auto second = sync_workspace_at(record_, scratch_ / "data-link" / "repo", secret, settings_);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), K::SyncInProgress);
    int early = 0;
    EXPECT_EQ(::waitpid(pid, &early, WNOHANG), 0);  // the first run is still at work
    // Stopping the hub ends the stalled push; the first run then tears down as usual.
    hub_.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(WorkspaceLock::acquire(worktree_));
}

}  // namespace
}  // namespace kestravon::dev_sync
