// The pushing side of a run on an existing worktree: the snapshot of what the worktree holds
// committed and pushed when the remote main is empty, is the local head, or is behind the
// engine's own unpushed snapshot; the local changes counted once more right before each push,
// and the worktree's status read after it.
#include "steady_state_steps.h"

#include <algorithm>

#include <fmt/format.h>

#include "kestravon/dev_sync/git_metadata.h"
#include "kestravon/dev_sync/local_changes.h"
#include "kestravon/dev_sync/snapshot.h"
#include "kestravon/dev_sync/steady_state.h"
#include "kestravon/dev_sync/tree_validation.h"
#include "kestravon/support/try.h"

namespace kestravon::dev_sync {
namespace {

// The refused `head` under its recovery reference first, so that it stays findable whatever
// happens next; then main and the pending reference in one transaction, and the index. A kill
// before the transaction leaves the snapshot pending, and the next run's push is refused again
// and lands here.
SyncExpected<void> set_aside_refused_snapshot(const RunContext& run, const std::string& head) {
    const GitRunner& git = run.runner;
    const auto& wt = run.worktree;
    if (!is_object_id(head)) {
        return fail(DevelopmentSyncErrorKind::GitInternalFailed);
    }
    KESTRAVON_TRY(remote, optional_ref(git, wt, remote_main_ref));
    if (*remote) {
        // A remote head the snapshot does not build on would have made the push a conflict,
        // not a refusal; nothing is moved then.
        KESTRAVON_TRY(below, is_ancestor(run, **remote, head));
        if (!*below || **remote == head) {
            return {};
        }
    }
    const std::string recovery = std::string(recovery_ref_prefix) + head;
    KESTRAVON_TRY(git.success(git_args(wt, {"update-ref", recovery, head})));
    KESTRAVON_TRY(pending, optional_ref(git, wt, pending_ref));
    std::string transaction = "start\n";
    transaction += *remote ? fmt::format("update refs/heads/main {} {}\n", **remote, head)
                           : fmt::format("delete refs/heads/main {}\n", head);
    if (*pending) {
        transaction += fmt::format("delete {} {}\n", pending_ref, **pending);
    }
    transaction += "prepare\ncommit\n";
    KESTRAVON_TRY(moved, git.run_with_input(git_args(wt, {"update-ref", "--stdin"}), transaction,
                                            git_time_limit));
    if (moved->status != 0 || moved->truncated) {
        return fail(classify_git_failure(moved->stderr_bytes));
    }
    KESTRAVON_TRY(*remote ? git.success(git_args(wt, {"read-tree", **remote}))
                          : git.success(git_args(wt, {"read-tree", "--empty"})));
    return {};
}

}  // namespace

SyncExpected<DevelopmentSyncResult> push_unless_edited_meanwhile(
    const RunContext& run, std::string_view remote_url, std::uint64_t count,
    const std::string& head, const std::optional<std::string>& kept_head) {
    KESTRAVON_TRY(changes, local_change_count_refusing_unsafe_files(run));
    if (*changes > 0) {
        return local_changed_result(*changes, kept_head);
    }
    if (auto pushed = push_main(run, remote_url); !pushed) {
        if (pushed.error().kind() == DevelopmentSyncErrorKind::RemoteChanged) {
            return conflict_result(count, std::nullopt);
        }
        if (pushed.error().kind() == DevelopmentSyncErrorKind::PushRefused) {
            KESTRAVON_TRY(set_aside_refused_snapshot(run, head));
        }
        return std::unexpected(pushed.error());
    }
    KESTRAVON_TRY(record_pushed(run, head));
    return post_push_result(run, count, head);
}

DevelopmentSyncResult post_push_result(const RunContext& run, std::uint64_t uploaded,
                                       const std::string& head) {
    DevelopmentSyncResult r;
    r.head_commit = head;
    r.uploaded_files = uploaded;
    auto edited = local_change_count_refusing_nothing(run);
    if (!edited) {
        r.message =
            "GitHub 上传已经完成，但 Kestravon "
            "无法确认同步结束后是否又有本地编辑；请检查目录状态后再同步一次。";
        r.state = DevelopmentSyncState::NeedsAttention;
        return r;
    }
    if (*edited > 0) {
        r.message = fmt::format(
            "已向 GitHub 上传上一份稳定快照；同步期间又检测到 {} "
            "个本地变更，仍保留在本地等待下次检查。",
            *edited);
        r.local_pending_files = *edited;
        r.state = DevelopmentSyncState::NeedsAttention;
        return r;
    }
    r.message = fmt::format("已创建 Git 版本并向 GitHub 上传 {} 个文件变更。", uploaded);
    r.state = DevelopmentSyncState::Uploaded;
    return r;
}

SyncExpected<void> ensure_remote_does_not_delete(const RunContext& run, std::string_view base,
                                                 std::string_view head) {
    std::string range = fmt::format("{}..{}", base, head);
    KESTRAVON_TRY(
        out, run.runner.success(git_args(run.worktree, {"diff", "--no-renames", "--diff-filter=D",
                                                        "--name-only", "-z", range})));
    if (!out->stdout_bytes.empty()) {
        return fail(DevelopmentSyncErrorKind::DeletionUnsupported);
    }
    return {};
}

namespace detail {

SyncExpected<DevelopmentSyncResult> sync_with_empty_remote(
    const RunContext& run, std::string_view remote_url, const LocalStart& start,
    const InspectedFiles& inspection, const std::optional<std::string>& commit_message) {
    bool pending_is_head = start.pending && start.head && *start.pending == *start.head;
    if (!start.head || (pending_is_head && start.changes > 0)) {
        std::uint64_t count = std::max(inspection.file_count, start.changes);
        KESTRAVON_TRY(created, commit_snapshot(run, count, AllowUnchanged::Yes, commit_message,
                                               IgnoredFiles::RefusedJustBefore));
        return push_unless_edited_meanwhile(run, remote_url, count, *created, std::nullopt);
    }
    if (pending_is_head) {
        KESTRAVON_TRY(count,
                      tree_file_count(run.runner, run.worktree, *start.head, run.lfs_version_line));
        return push_unless_edited_meanwhile(run, remote_url, *count, *start.head, std::nullopt);
    }
    return fail(DevelopmentSyncErrorKind::WorkspaceStateUnsafe);
}

SyncExpected<DevelopmentSyncResult> sync_same_commit(
    const RunContext& run, std::string_view remote_url, const AfterFetch& after,
    const std::optional<std::string>& commit_message) {
    const std::string& head = *after.head;
    if (after.pending && *after.pending != head) {
        return fail(DevelopmentSyncErrorKind::WorkspaceStateUnsafe);
    }
    if (after.pending) {
        KESTRAVON_TRY(clear_pending_push(run));
    }
    if (after.local_changes == 0) {
        return up_to_date_result(head);
    }
    KESTRAVON_TRY(created, commit_snapshot(run, after.local_changes, AllowUnchanged::No,
                                           commit_message, IgnoredFiles::RefusedJustBefore));
    return push_unless_edited_meanwhile(run, remote_url, after.local_changes, *created,
                                        after.remote_head);
}

SyncExpected<DevelopmentSyncResult> push_local_snapshot(
    const RunContext& run, std::string_view remote_url, const AfterFetch& after, bool own_snapshot,
    const std::optional<std::string>& commit_message) {
    const std::string& head = *after.head;
    const std::string& remote_head = after.remote_head;
    KESTRAVON_TRY(
        validate_tree(run.runner, run.worktree, head, LargeBlobs::Allowed, run.lfs_version_line));
    // The deletion check keeps commits made outside the engine from removing files on the
    // remote. The engine's own pending snapshot may delete: it was committed from what the
    // mapped sync decided, and only its push failed before. Refusing it would block every
    // later run for good.
    if (!own_snapshot) {
        KESTRAVON_TRY(ensure_remote_does_not_delete(run, remote_head, head));
        return fail(DevelopmentSyncErrorKind::WorkspaceStateUnsafe);
    }
    if (after.local_changes == 0) {
        KESTRAVON_TRY(uploaded, changed_file_count(run, remote_head, head));
        return push_unless_edited_meanwhile(run, remote_url, *uploaded, head, remote_head);
    }
    KESTRAVON_TRY(created, commit_snapshot(run, after.local_changes, AllowUnchanged::No,
                                           commit_message, IgnoredFiles::RefusedJustBefore));
    KESTRAVON_TRY(uploaded, changed_file_count(run, remote_head, *created));
    return push_unless_edited_meanwhile(run, remote_url, *uploaded, *created, remote_head);
}

}  // namespace detail
}  // namespace kestravon::dev_sync
