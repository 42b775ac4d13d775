#include "kestravon/dev_sync/steady_state.h"

#include <algorithm>

#include <fmt/format.h>

#include "kestravon/dev_sync/git_metadata.h"
#include "kestravon/dev_sync/snapshot.h"
#include "kestravon/dev_sync/tree_validation.h"

namespace kestravon::dev_sync {
namespace {

using K = DevelopmentSyncErrorKind;

std::uint64_t count_nul(std::string_view bytes) {
    return static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\0'));
}

#define KESTRAVON_TRY(var, expr)                        \
    auto var = (expr);                                  \
    if (!var) {                                         \
        return std::unexpected(std::move(var).error()); \
    }

// The end of a run that may push: pushes only when no new local change appeared.
SyncExpected<DevelopmentSyncResult> push_tail(const RunContext& run, std::string_view remote_url,
                                              std::uint64_t count, const std::string& head,
                                              const std::optional<std::string>& kept_head) {
    KESTRAVON_TRY(changes, safe_local_change_count(run));
    if (*changes > 0) {
        return local_changed_result(*changes, kept_head);
    }
    if (auto pushed = push_main(run, remote_url); !pushed) {
        if (pushed.error().kind() == K::RemoteChanged) {
            return conflict_result(count, std::nullopt);
        }
        return std::unexpected(pushed.error());
    }
    KESTRAVON_TRY(cleared, clear_pending_push(run));
    return post_push_result(run, count, head);
}

}  // namespace

SyncExpected<bool> is_ancestor(const RunContext& run, std::string_view a, std::string_view b) {
    KESTRAVON_TRY(out, run.runner.run_with_input(
                           git_args(run.worktree, {"merge-base", "--is-ancestor", a, b}),
                           std::nullopt, git_time_limit));
    if (out->exited() && out->exit_code() == 0) {
        return true;
    }
    if (out->exited() && out->exit_code() == 1) {
        return false;
    }
    return fail(classify_git_failure(out->stderr_bytes));
}

SyncExpected<std::uint64_t> changed_file_count(const RunContext& run, std::string_view a,
                                               std::string_view b) {
    std::string range = fmt::format("{}..{}", a, b);
    KESTRAVON_TRY(out, run.runner.success(git_args(
                           run.worktree, {"diff", "--no-renames", "--name-only", "-z", range})));
    return count_nul(out->stdout_bytes);
}

SyncExpected<void> ensure_remote_does_not_delete(const RunContext& run, std::string_view base,
                                                 std::string_view head) {
    std::string range = fmt::format("{}..{}", base, head);
    KESTRAVON_TRY(
        out, run.runner.success(git_args(run.worktree, {"diff", "--no-renames", "--diff-filter=D",
                                                        "--name-only", "-z", range})));
    if (!out->stdout_bytes.empty()) {
        return fail(K::DeletionUnsupported);
    }
    return {};
}

SyncExpected<void> ensure_no_ignored_files(const RunContext& run) {
    KESTRAVON_TRY(
        out, run.runner.success(git_args(
                 run.worktree, {"ls-files", "--others", "--ignored", "--exclude-standard", "-z"})));
    if (!out->stdout_bytes.empty()) {
        return fail(K::UnsafeFile);
    }
    return {};
}

SyncExpected<std::uint64_t> local_change_count(const RunContext& run) {
    KESTRAVON_TRY(out, run.runner.success(git_args(run.worktree, {"status", "--porcelain=v1", "-z",
                                                                  "--untracked-files=all"})));
    return count_nul(out->stdout_bytes);
}

SyncExpected<std::uint64_t> safe_local_change_count(const RunContext& run) {
    KESTRAVON_TRY(ignored, ensure_no_ignored_files(run));
    KESTRAVON_TRY(inspected, inspect_files(run.worktree, run.lfs_version_line));
    return local_change_count(run);
}

SyncExpected<void> preserve_interrupted_app_snapshot(const RunContext& run) {
    KESTRAVON_TRY(stashed,
                  run.runner.success(git_args(run.worktree, {"stash", "push", "--include-untracked",
                                                             "--message", stash_message})));
    KESTRAVON_TRY(left, local_change_count(run));
    if (*left > 0) {
        return fail(K::WorkspaceStateUnsafe);
    }
    return {};
}

DevelopmentSyncResult post_push_result(const RunContext& run, std::uint64_t n,
                                       const std::string& head) {
    DevelopmentSyncResult r;
    r.head_commit = head;
    r.uploaded_files = n;
    auto status = run.runner.success(
        git_args(run.worktree, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}));
    if (!status) {
        r.message =
            "GitHub 上传已经完成，但 Kestravon "
            "无法确认同步结束后是否又有本地编辑；请检查目录状态后再同步一次。";
        r.state = DevelopmentSyncState::NeedsAttention;
        return r;
    }
    std::uint64_t c = count_nul(status->stdout_bytes);
    if (c > 0) {
        r.message = fmt::format(
            "已向 GitHub 上传上一份稳定快照；同步期间又检测到 {} "
            "个本地变更，仍保留在本地等待下次检查。",
            c);
        r.local_pending_files = c;
        r.state = DevelopmentSyncState::NeedsAttention;
        return r;
    }
    r.message = fmt::format("已创建 Git 版本并向 GitHub 上传 {} 个文件变更。", n);
    r.state = DevelopmentSyncState::Uploaded;
    return r;
}

SyncExpected<DevelopmentSyncResult> downloaded_result(const RunContext& run, std::uint64_t n) {
    KESTRAVON_TRY(head, optional_ref(run.runner, run.worktree, "HEAD"));
    if (!*head) {
        return fail(K::GitInternalFailed);
    }
    DevelopmentSyncResult r;
    r.message = fmt::format("已从 GitHub 下载 {} 个文件变更。", n);
    r.head_commit = **head;
    r.downloaded_files = n;
    r.state = DevelopmentSyncState::Downloaded;
    return r;
}

SyncExpected<DevelopmentSyncResult> recover_diverged_app_snapshot(const RunContext& run,
                                                                  std::string_view head,
                                                                  std::string_view remote,
                                                                  std::uint64_t changes) {
    if (!is_object_id(head) || !is_object_id(remote)) {
        return fail(K::WorkspaceStateUnsafe);
    }
    std::string recovery = std::string(recovery_ref_prefix) + std::string(head);
    KESTRAVON_TRY(kept, run.runner.success(git_args(run.worktree, {"update-ref", recovery, head})));
    if (changes > 0) {
        KESTRAVON_TRY(stashed, preserve_interrupted_app_snapshot(run));
    }
    KESTRAVON_TRY(n, changed_file_count(run, head, remote));
    KESTRAVON_TRY(needs_lfs, validate_tree(run.runner, run.worktree, remote, LargeBlobs::Allowed,
                                           run.lfs_version_line));
    if (*needs_lfs) {
        KESTRAVON_TRY(fetched, fetch_lfs_for_ref(run));
    }
    KESTRAVON_TRY(reset,
                  run.runner.success(git_args(run.worktree, {"reset", "--hard", remote_main_ref})));
    if (*needs_lfs) {
        KESTRAVON_TRY(checked_out, checkout_lfs(run));
    }
    KESTRAVON_TRY(cleared, clear_pending_push(run));
    return downloaded_result(run, std::max<std::uint64_t>(*n, 1));
}

SyncExpected<DevelopmentSyncResult> sync_existing(
    const RunContext& run, std::string_view remote_url,
    const std::optional<std::string>& remote_main, const InspectedFiles& inspection,
    const std::optional<std::string>& commit_message) {
    const GitRunner& git = run.runner;
    const auto& wt = run.worktree;
    KESTRAVON_TRY(no_ignored, ensure_no_ignored_files(run));
    KESTRAVON_TRY(d, local_change_count(run));
    KESTRAVON_TRY(h0, optional_ref(git, wt, "HEAD"));
    KESTRAVON_TRY(on_main, ensure_main_branch(git, wt));
    KESTRAVON_TRY(p0, optional_ref(git, wt, pending_ref));

    if (!remote_main) {
        if (!*h0 || (*p0 && **p0 == **h0 && *d > 0)) {
            std::uint64_t count = std::max(inspection.file_count, *d);
            KESTRAVON_TRY(n, commit_snapshot(run, count, AllowUnchanged::Yes, commit_message));
            return push_tail(run, remote_url, count, *n, std::nullopt);
        }
        if (*p0 && **p0 == **h0) {
            KESTRAVON_TRY(count, tree_file_count(git, wt, **h0));
            return push_tail(run, remote_url, *count, **h0, std::nullopt);
        }
        return fail(K::WorkspaceStateUnsafe);
    }

    KESTRAVON_TRY(fetched, fetch_main(run, remote_url));
    KESTRAVON_TRY(still_no_ignored, ensure_no_ignored_files(run));
    KESTRAVON_TRY(inspected, inspect_files(wt, run.lfs_version_line));
    KESTRAVON_TRY(l, local_change_count(run));
    KESTRAVON_TRY(h, optional_ref(git, wt, "HEAD"));
    KESTRAVON_TRY(still_main, ensure_main_branch(git, wt));
    KESTRAVON_TRY(p, optional_ref(git, wt, pending_ref));
    KESTRAVON_TRY(r_opt, optional_ref(git, wt, remote_main_ref));
    if (!*r_opt) {
        return fail(K::GitInternalFailed);
    }
    const std::string& r = **r_opt;
    KESTRAVON_TRY(needs_lfs, validate_tree(git, wt, r, LargeBlobs::Allowed, run.lfs_version_line));

    // A: nothing committed locally yet.
    if (!*h) {
        if (*l > 0) {
            return fail(K::InitialDivergence);
        }
        KESTRAVON_TRY(checkout,
                      git.success(git_args(wt, {"checkout", "-B", "main", remote_main_ref})));
        if (*needs_lfs) {
            KESTRAVON_TRY(lfs_fetched, fetch_lfs_for_ref(run));
            KESTRAVON_TRY(lfs_checked_out, checkout_lfs(run));
        }
        KESTRAVON_TRY(n, tree_file_count(git, wt, r));
        KESTRAVON_TRY(cleared, clear_pending_push(run));
        return downloaded_result(run, *n);
    }
    const std::string& head = **h;

    // B: same commit on both sides.
    if (head == r) {
        if (*p && **p != head) {
            return fail(K::WorkspaceStateUnsafe);
        }
        if (*p) {
            KESTRAVON_TRY(cleared, clear_pending_push(run));
        }
        if (*l == 0) {
            return up_to_date_result(head);
        }
        KESTRAVON_TRY(n, commit_snapshot(run, *l, AllowUnchanged::No, commit_message));
        return push_tail(run, remote_url, *l, *n, r);
    }

    KESTRAVON_TRY(local_behind, is_ancestor(run, head, r));
    KESTRAVON_TRY(local_ahead, is_ancestor(run, r, head));

    // C1: the remote moved ahead.
    if (*local_behind) {
        if (*p) {
            KESTRAVON_TRY(delivered, is_ancestor(run, **p, r));
            if (!*delivered) {
                return fail(K::WorkspaceStateUnsafe);
            }
            KESTRAVON_TRY(cleared, clear_pending_push(run));
        }
        KESTRAVON_TRY(n, changed_file_count(run, head, r));
        if (*l > 0) {
            KESTRAVON_TRY(stashed, preserve_interrupted_app_snapshot(run));
            KESTRAVON_TRY(c, safe_local_change_count(run));
            if (*c > 0) {
                return conflict_result(*c, r);
            }
        }
        if (*needs_lfs) {
            KESTRAVON_TRY(lfs_fetched, fetch_lfs_for_ref(run));
        }
        KESTRAVON_TRY(merged, git.success(git_args(wt, {"merge", "--ff-only", remote_main_ref})));
        if (*needs_lfs) {
            KESTRAVON_TRY(lfs_checked_out, checkout_lfs(run));
        }
        KESTRAVON_TRY(cleared, clear_pending_push(run));
        KESTRAVON_TRY(c2, safe_local_change_count(run));
        if (*c2 > 0) {
            return downloaded_with_local_changes(*n, *c2, r);
        }
        return downloaded_result(run, *n);
    }

    bool own_snapshot = *p && **p == head;
    // C2: local work ahead of the remote.
    if (*local_ahead) {
        KESTRAVON_TRY(tree_ok,
                      validate_tree(git, wt, head, LargeBlobs::Allowed, run.lfs_version_line));
        // The deletion check keeps commits made outside the engine from removing files on the
        // remote. The engine's own pending snapshot may delete: it was committed from what the
        // mapped sync decided, and only its push failed before. Refusing it would block every
        // later run for good.
        if (!own_snapshot) {
            KESTRAVON_TRY(no_deletion, ensure_remote_does_not_delete(run, r, head));
            return fail(K::WorkspaceStateUnsafe);
        }
        if (*l == 0) {
            KESTRAVON_TRY(n, changed_file_count(run, r, head));
            return push_tail(run, remote_url, *n, head, r);
        }
        KESTRAVON_TRY(created, commit_snapshot(run, *l, AllowUnchanged::No, commit_message));
        KESTRAVON_TRY(n, changed_file_count(run, r, *created));
        return push_tail(run, remote_url, *n, *created, r);
    }

    // C3: diverged.
    if (!own_snapshot) {
        return fail(K::WorkspaceStateUnsafe);
    }
    return recover_diverged_app_snapshot(run, head, r, *l);
}

#undef KESTRAVON_TRY

}  // namespace kestravon::dev_sync
