// The repairs of what an older or interrupted run left in the worktree, made before anything is
// fetched: pointer text that a download left checked out before its objects arrived, and a HEAD
// whose remote content no commit of the engine could carry, which the worktree leaves for the
// newest good first-parent ancestor.
#include "kestravon/dev_sync/steady_state.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestravon/dev_sync/git_metadata.h"
#include "kestravon/dev_sync/local_changes.h"
#include "kestravon/dev_sync/snapshot.h"
#include "kestravon/dev_sync/tree_validation.h"
#include "kestravon/support/try.h"

namespace kestravon::dev_sync {
namespace {

constexpr int earlier_commits_searched = 50;

// Pointer text that a download left checked out before its objects arrived: when every such
// file is exactly what HEAD holds, HEAD's objects are fetched and checked out.
SyncExpected<void> repair_checked_out_pointers(const RunContext& run,
                                               const std::set<std::string>& pointer_files,
                                               const std::string& head, bool head_has_lfs) {
    const GitRunner& git = run.runner;
    const auto& wt = run.worktree;
    if (!git.git_lfs() || !head_has_lfs) {
        return fail(DevelopmentSyncErrorKind::LfsUnavailable);
    }
    // Only pointers exactly as HEAD holds them are the engine's own: pointer text that differs
    // from HEAD, or that HEAD does not hold, came from elsewhere and stays refused.
    std::vector<std::string> status = {"--literal-pathspecs",   "status", "--porcelain=v1", "-z",
                                       "--untracked-files=all", "--"};
    status.insert(status.end(), pointer_files.begin(), pointer_files.end());
    KESTRAVON_TRY(changed, git.success(git_args_slice(wt, status)));
    if (!changed->stdout_bytes.empty()) {
        return fail(DevelopmentSyncErrorKind::LfsUnavailable);
    }
    KESTRAVON_TRY(fetch_lfs_objects(run, head));
    return checkout_lfs(run);
}

// The newest of HEAD's first-parent ancestors whose tree passes validation and whose large-file
// objects are all here, so that the worktree can take it without the network.
SyncExpected<std::optional<std::string>> last_good_commit(const RunContext& run,
                                                          const std::string& head) {
    KESTRAVON_TRY(
        listed,
        run.runner.success(git_args(
            run.worktree, {"rev-list", "--first-parent",
                           "--max-count=" + std::to_string(earlier_commits_searched + 1), head})));
    std::string_view rest = listed->stdout_bytes;
    bool first = true;
    while (!rest.empty()) {
        auto lf = rest.find('\n');
        std::string_view commit = trim_ascii(rest.substr(0, lf));
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        if (!is_object_id(commit)) {
            return fail(DevelopmentSyncErrorKind::GitInternalFailed);
        }
        if (std::exchange(first, false)) {
            continue;
        }
        auto has_lfs = validate_tree(run.runner, run.worktree, commit, LargeBlobs::Allowed,
                                     run.lfs_version_line);
        if (!has_lfs) {
            continue;
        }
        if (*has_lfs) {
            auto pointers =
                tree_lfs_pointers(run.runner, run.worktree, commit, run.lfs_version_line);
            if (!pointers || !verify_fetched_lfs_objects(run, *pointers)) {
                continue;
            }
        }
        return std::optional<std::string>(std::string(commit));
    }
    return std::optional<std::string>();
}

// HEAD holds remote content that an older run checked out before such content was refused:
// the worktree goes back to the last good commit, uncommitted changes into a stash entry, so
// that the next fetch can bring the repaired remote by fast-forward. Only a HEAD that the
// remote main already holds is moved away from: the engine's own unpushed snapshot and
// commits made here by hand stay where they are.
SyncExpected<std::string> set_aside_uncommittable_head(const RunContext& run,
                                                       const std::string& head) {
    const GitRunner& git = run.runner;
    const auto& wt = run.worktree;
    KESTRAVON_TRY(ensure_main_branch(git, wt));
    KESTRAVON_TRY(pending, optional_ref(git, wt, pending_ref));
    KESTRAVON_TRY(remote, optional_ref(git, wt, remote_main_ref));
    if (*pending || !*remote) {
        return fail(DevelopmentSyncErrorKind::UnsafeFile);
    }
    KESTRAVON_TRY(from_remote, is_ancestor(run, head, **remote));
    if (!*from_remote) {
        return fail(DevelopmentSyncErrorKind::UnsafeFile);
    }
    KESTRAVON_TRY(good, last_good_commit(run, head));
    if (!*good) {
        return fail(DevelopmentSyncErrorKind::UnsafeFile);
    }
    KESTRAVON_TRY(changes, local_change_count_refusing_nothing(run));
    if (*changes > 0) {
        // The hostile attributes may send any file through the large-file filter: the stash
        // keeps the bytes themselves. What is left after it is the attributes' own doing, which
        // the reset below replaces.
        KESTRAVON_TRY(
            git.success(git_args(wt, {"-c", "filter.lfs.clean=", "-c", "filter.lfs.process=", "-c",
                                      "filter.lfs.required=false", "stash", "push",
                                      "--include-untracked", "--message", stash_message})));
    }
    KESTRAVON_TRY(git.success(git_args(wt, {"reset", "--hard", **good})));
    KESTRAVON_TRY(good_has_lfs,
                  validate_tree(git, wt, **good, LargeBlobs::Allowed, run.lfs_version_line));
    if (*good_has_lfs) {
        KESTRAVON_TRY(checkout_lfs(run));
    }
    return "set aside " + head +
           ", which holds remote content that cannot be committed; reset to " + **good;
}

}  // namespace

SyncExpected<std::vector<std::string>> repair_worktree_left_by_earlier_run(
    const RunContext& run, const std::set<std::string>& pointer_files) {
    KESTRAVON_TRY(head, optional_ref(run.runner, run.worktree, "HEAD"));
    if (!*head) {
        if (!pointer_files.empty()) {
            return fail(DevelopmentSyncErrorKind::LfsUnavailable);
        }
        return std::vector<std::string>{};
    }
    auto head_has_lfs =
        validate_tree(run.runner, run.worktree, **head, LargeBlobs::Allowed, run.lfs_version_line);
    if (!head_has_lfs && head_has_lfs.error().kind() != DevelopmentSyncErrorKind::UnsafeFile) {
        return std::unexpected(head_has_lfs.error());
    }
    if (head_has_lfs) {
        if (pointer_files.empty()) {
            return std::vector<std::string>{};
        }
        auto repaired = repair_checked_out_pointers(run, pointer_files, **head, *head_has_lfs);
        if (repaired) {
            return std::vector<std::string>{
                "large files left as pointer text, fetched and checked out: " +
                std::to_string(pointer_files.size())};
        }
        if (repaired.error().kind() != DevelopmentSyncErrorKind::UnsafeFile) {
            return std::unexpected(repaired.error());
        }
    }
    KESTRAVON_TRY(note, set_aside_uncommittable_head(run, **head));
    return std::vector<std::string>{std::move(*note)};
}

}  // namespace kestravon::dev_sync
