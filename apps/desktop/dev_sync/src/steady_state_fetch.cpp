// The fetching side of a run on an existing worktree: the remote main fetched (or found already
// fetched) and read with the local head and the pending snapshot; an unborn branch checked out
// from it, a local head behind it fast-forwarded, and the engine's own snapshot that diverged
// from it set aside under a recovery reference. Local edits go into a stash entry first, and the
// local changes are counted again after every download.
#include "steady_state_steps.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kestravon/dev_sync/git_metadata.h"
#include "kestravon/dev_sync/local_changes.h"
#include "kestravon/dev_sync/snapshot.h"
#include "kestravon/dev_sync/steady_state.h"
#include "kestravon/dev_sync/tree_validation.h"
#include "kestravon/support/ascii.h"
#include "kestravon/support/try.h"

namespace kestravon::dev_sync {

SyncExpected<void> preserve_interrupted_app_snapshot(const RunContext& run) {
    KESTRAVON_TRY(run.runner.success(git_args(
        run.worktree, {"stash", "push", "--include-untracked", "--message", stash_message})));
    KESTRAVON_TRY(left, local_change_count_refusing_nothing(run));
    if (*left > 0) {
        return fail(DevelopmentSyncErrorKind::WorkspaceStateUnsafe);
    }
    return {};
}

SyncExpected<DevelopmentSyncResult> downloaded_result(const RunContext& run,
                                                      std::uint64_t downloaded) {
    KESTRAVON_TRY(head, optional_ref(run.runner, run.worktree, "HEAD"));
    if (!*head) {
        return fail(DevelopmentSyncErrorKind::GitInternalFailed);
    }
    DevelopmentSyncResult r;
    r.message = fmt::format("已从 GitHub 下载 {} 个文件变更。", downloaded);
    r.head_commit = **head;
    r.downloaded_files = downloaded;
    r.state = DevelopmentSyncState::Downloaded;
    return r;
}

SyncExpected<DevelopmentSyncResult> recover_diverged_app_snapshot(const RunContext& run,
                                                                  std::string_view head,
                                                                  std::string_view remote,
                                                                  std::uint64_t changes) {
    if (!is_object_id(head) || !is_object_id(remote)) {
        return fail(DevelopmentSyncErrorKind::WorkspaceStateUnsafe);
    }
    std::string recovery = std::string(recovery_ref_prefix) + std::string(head);
    KESTRAVON_TRY(run.runner.success(git_args(run.worktree, {"update-ref", recovery, head})));
    if (changes > 0) {
        KESTRAVON_TRY(preserve_interrupted_app_snapshot(run));
    }
    KESTRAVON_TRY(downloaded, changed_file_count(run, head, remote));
    KESTRAVON_TRY(remote_has_lfs, validate_tree(run.runner, run.worktree, remote,
                                                LargeBlobs::Allowed, run.lfs_version_line));
    if (*remote_has_lfs) {
        KESTRAVON_TRY(fetch_lfs_for_ref(run));
    }
    KESTRAVON_TRY(run.runner.success(git_args(run.worktree, {"reset", "--hard", remote_main_ref})));
    if (*remote_has_lfs) {
        KESTRAVON_TRY(checkout_lfs(run));
    }
    KESTRAVON_TRY(clear_pending_push(run));
    return downloaded_result(run, std::max<std::uint64_t>(*downloaded, 1));
}

namespace detail {

SyncExpected<AfterFetch> fetch_remote_main(const RunContext& run, std::string_view remote_url,
                                           std::string_view listed_main,
                                           std::uint64_t changes_before,
                                           const InspectedFiles& inspection) {
    const GitRunner& git = run.runner;
    const auto& wt = run.worktree;
    AfterFetch after;
    after.local_changes = changes_before;
    // When the remote main listed at the start of this run is already our remote-tracking
    // reference, a fetch would bring nothing: the fetch that wrote that reference brought its
    // objects. The remote moving after the listing is met by the push, as it is when it moves
    // after a fetch.
    KESTRAVON_TRY(tracked, optional_ref(git, wt, remote_main_ref));
    const bool fetch = !*tracked || **tracked != support::ascii_lower(listed_main);
    if (fetch) {
        KESTRAVON_TRY(fetch_main(run, remote_url));
    }
    // The fetch takes a while, and the user may have gone on editing meanwhile; without it, the
    // checks just made still stand, unless the first walk found pointer text (which this walk
    // refuses).
    if (fetch || !inspection.pointer_files.empty()) {
        KESTRAVON_TRY(local_changes, local_change_count_refusing_unsafe_files(run));
        after.local_changes = *local_changes;
    }
    KESTRAVON_TRY(refs, read_local_refs(run));
    after.head = std::move(refs->head);
    after.pending = std::move(refs->pending);
    KESTRAVON_TRY(remote_head, optional_ref(git, wt, remote_main_ref));
    if (!*remote_head) {
        return fail(DevelopmentSyncErrorKind::GitInternalFailed);
    }
    after.remote_head = std::move(**remote_head);
    KESTRAVON_TRY(has_lfs, validate_tree(git, wt, after.remote_head, LargeBlobs::Allowed,
                                         run.lfs_version_line));
    after.remote_has_lfs = *has_lfs;
    return after;
}

SyncExpected<DevelopmentSyncResult> download_into_unborn_branch(const RunContext& run,
                                                                const AfterFetch& after) {
    if (after.local_changes > 0) {
        return fail(DevelopmentSyncErrorKind::InitialDivergence);
    }
    // The objects come first, as in every other download: a checkout whose objects then fail
    // to arrive would leave pointer text that every later run refuses.
    if (after.remote_has_lfs) {
        KESTRAVON_TRY(fetch_lfs_for_ref(run));
    }
    KESTRAVON_TRY(checkout_remote_main(run));
    if (after.remote_has_lfs) {
        KESTRAVON_TRY(checkout_lfs(run));
    }
    KESTRAVON_TRY(
        files, tree_file_count(run.runner, run.worktree, after.remote_head, run.lfs_version_line));
    KESTRAVON_TRY(clear_pending_push(run));
    return downloaded_result(run, *files);
}

SyncExpected<DevelopmentSyncResult> fast_forward_to_remote(const RunContext& run,
                                                           const AfterFetch& after) {
    const std::string& head = *after.head;
    const std::string& remote_head = after.remote_head;
    if (after.pending) {
        KESTRAVON_TRY(delivered, is_ancestor(run, *after.pending, remote_head));
        if (!*delivered) {
            return fail(DevelopmentSyncErrorKind::WorkspaceStateUnsafe);
        }
        KESTRAVON_TRY(clear_pending_push(run));
    }
    KESTRAVON_TRY(downloaded, changed_file_count(run, head, remote_head));
    if (after.local_changes > 0) {
        KESTRAVON_TRY(preserve_interrupted_app_snapshot(run));
        KESTRAVON_TRY(left_after_stash, local_change_count_refusing_unsafe_files(run));
        if (*left_after_stash > 0) {
            return conflict_result(*left_after_stash, remote_head);
        }
    }
    if (after.remote_has_lfs) {
        KESTRAVON_TRY(fetch_lfs_for_ref(run));
    }
    // Without its summary of the changed files, which for a large change passes what a run keeps
    // of a child's output and would fail the run.
    KESTRAVON_TRY(run.runner.success(
        git_args(run.worktree, {"merge", "--ff-only", "--no-stat", remote_main_ref})));
    if (after.remote_has_lfs) {
        KESTRAVON_TRY(checkout_lfs(run));
    }
    KESTRAVON_TRY(clear_pending_push(run));
    KESTRAVON_TRY(edited_meanwhile, local_change_count_refusing_unsafe_files(run));
    if (*edited_meanwhile > 0) {
        return downloaded_with_local_changes(*downloaded, *edited_meanwhile, remote_head);
    }
    return downloaded_result(run, *downloaded);
}

}  // namespace detail
}  // namespace kestravon::dev_sync
