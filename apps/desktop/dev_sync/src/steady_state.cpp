// The run on an existing worktree (steady_state.h), as the choice between its steps: where the
// local head stands against the remote main decides whether the run pushes
// (steady_state_push.cpp), brings the remote in (steady_state_fetch.cpp) or refuses; the two
// questions of commit history that the steps share live here too. What an earlier run left is
// repaired before (steady_state_repair.cpp).
#include "kestravon/dev_sync/steady_state.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kestravon/dev_sync/git_metadata.h"
#include "kestravon/dev_sync/local_changes.h"
#include "kestravon/dev_sync/snapshot.h"
#include "kestravon/support/try.h"
#include "steady_state_steps.h"

namespace kestravon::dev_sync {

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
    return static_cast<std::uint64_t>(
        std::count(out->stdout_bytes.begin(), out->stdout_bytes.end(), '\0'));
}

namespace detail {

SyncExpected<LocalRefs> read_local_refs(const RunContext& run) {
    LocalRefs refs;
    KESTRAVON_TRY(head, optional_ref(run.runner, run.worktree, "HEAD"));
    refs.head = std::move(*head);
    KESTRAVON_TRY(ensure_main_branch(run.runner, run.worktree));
    KESTRAVON_TRY(pending, optional_ref(run.runner, run.worktree, pending_ref));
    refs.pending = std::move(*pending);
    return refs;
}

}  // namespace detail

SyncExpected<DevelopmentSyncResult> sync_existing(
    const RunContext& run, std::string_view remote_url,
    const std::optional<std::string>& remote_main, const InspectedFiles& inspection,
    const std::optional<std::string>& commit_message) {
    const GitRunner& git = run.runner;
    const auto& wt = run.worktree;
    // Its refusal of ignored files (or that of the status after a fetch) stands for a snapshot
    // this run makes: nothing writes to the worktree before it.
    KESTRAVON_TRY(changes, local_change_count_refusing_ignored(run));
    if (!remote_main) {
        KESTRAVON_TRY(refs, detail::read_local_refs(run));
        detail::LocalStart start{.changes = *changes,
                                 .head = std::move(refs->head),
                                 .pending = std::move(refs->pending)};
        return detail::sync_with_empty_remote(run, remote_url, start, inspection, commit_message);
    }
    // With a remote main, the head and the pending snapshot are read once the fetch is in, and
    // only those readings are acted on; the branch is still checked before anything is fetched.
    KESTRAVON_TRY(ensure_main_branch(git, wt));

    KESTRAVON_TRY(after,
                  detail::fetch_remote_main(run, remote_url, *remote_main, *changes, inspection));
    if (!after->head) {
        return detail::download_into_unborn_branch(run, *after);
    }
    const std::string& local_head = *after->head;
    const std::string& remote_head = after->remote_head;
    if (local_head == remote_head) {
        return detail::sync_same_commit(run, remote_url, *after, commit_message);
    }

    KESTRAVON_TRY(remote_ahead, is_ancestor(run, local_head, remote_head));
    KESTRAVON_TRY(local_ahead, is_ancestor(run, remote_head, local_head));
    if (*remote_ahead) {
        return detail::fast_forward_to_remote(run, *after);
    }
    bool own_snapshot = after->pending && *after->pending == local_head;
    if (*local_ahead) {
        return detail::push_local_snapshot(run, remote_url, *after, own_snapshot, commit_message);
    }
    // Diverged: only the engine's own snapshot is set aside; other local history is refused.
    if (!own_snapshot) {
        return fail(DevelopmentSyncErrorKind::WorkspaceStateUnsafe);
    }
    return recover_diverged_app_snapshot(run, local_head, remote_head, after->local_changes);
}

}  // namespace kestravon::dev_sync
