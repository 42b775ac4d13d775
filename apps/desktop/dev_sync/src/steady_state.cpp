#include "kestravon/dev_sync/steady_state.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestravon/dev_sync/git_metadata.h"
#include "kestravon/dev_sync/snapshot.h"
#include "kestravon/dev_sync/tree_validation.h"
#include "kestravon/support/ascii.h"
#include "kestravon/support/try.h"

namespace kestravon::dev_sync {
namespace {

using K = DevelopmentSyncErrorKind;

std::uint64_t count_nul(std::string_view bytes) {
    return static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\0'));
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
    KESTRAVON_TRY(recorded, record_pushed(run, head));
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

namespace {

// The answer of "status --porcelain=v1 -z --untracked-files=all --ignored": whether it names
// an ignored file, and how many NUL-ended fields the rest holds (a rename or copy names its
// origin in a field of its own), which is what the same status without "--ignored" counts.
struct StatusWithIgnored {
    bool ignored = false;
    std::uint64_t fields = 0;
};

SyncExpected<StatusWithIgnored> parse_status_with_ignored(std::string_view bytes) {
    StatusWithIgnored parsed;
    while (!bytes.empty()) {
        const auto nul = bytes.find('\0');
        if (nul == std::string_view::npos || nul < 4 || bytes[2] != ' ') {
            return fail(K::GitInternalFailed);
        }
        const char x = bytes[0];
        const char y = bytes[1];
        bytes.remove_prefix(nul + 1);
        if (x == '!') {
            parsed.ignored = true;
            continue;
        }
        ++parsed.fields;
        if (x == 'R' || x == 'C' || y == 'R' || y == 'C') {
            const auto origin = bytes.find('\0');
            if (origin == std::string_view::npos) {
                return fail(K::GitInternalFailed);
            }
            bytes.remove_prefix(origin + 1);
            ++parsed.fields;
        }
    }
    return parsed;
}

}  // namespace

SyncExpected<std::uint64_t> checked_local_change_count(const RunContext& run) {
    // One status answers both questions: the ignored files that "ls-files --others --ignored
    // --exclude-standard" lists are the ones it marks "!!" (the same standard exclusions, each
    // file of an ignored folder on its own with "--untracked-files=all").
    KESTRAVON_TRY(
        out, run.runner.success(git_args(run.worktree, {"status", "--porcelain=v1", "-z",
                                                        "--untracked-files=all", "--ignored"})));
    KESTRAVON_TRY(parsed, parse_status_with_ignored(out->stdout_bytes));
    if (parsed->ignored) {
        return fail(K::UnsafeFile);
    }
    return parsed->fields;
}

SyncExpected<std::uint64_t> safe_local_change_count(const RunContext& run) {
    // Counted before the walk rather than after it: the walk only reads, and the ignored files
    // are refused first as before.
    KESTRAVON_TRY(changes, checked_local_change_count(run));
    KESTRAVON_TRY(inspected, inspect_files(run.worktree, run.lfs_version_line, PointerText::Refused,
                                           run.inspection_memo));
    return changes;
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
        return fail(K::LfsUnavailable);
    }
    // Only pointers exactly as HEAD holds them are the engine's own: pointer text that differs
    // from HEAD, or that HEAD does not hold, came from elsewhere and stays refused.
    std::vector<std::string> status = {"--literal-pathspecs",   "status", "--porcelain=v1", "-z",
                                       "--untracked-files=all", "--"};
    status.insert(status.end(), pointer_files.begin(), pointer_files.end());
    KESTRAVON_TRY(changed, git.success(git_args_slice(wt, status)));
    if (!changed->stdout_bytes.empty()) {
        return fail(K::LfsUnavailable);
    }
    KESTRAVON_TRY(fetched, fetch_lfs_objects(run, head));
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
            return fail(K::GitInternalFailed);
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
    KESTRAVON_TRY(on_main, ensure_main_branch(git, wt));
    KESTRAVON_TRY(pending, optional_ref(git, wt, pending_ref));
    KESTRAVON_TRY(remote, optional_ref(git, wt, remote_main_ref));
    if (*pending || !*remote) {
        return fail(K::UnsafeFile);
    }
    KESTRAVON_TRY(from_remote, is_ancestor(run, head, **remote));
    if (!*from_remote) {
        return fail(K::UnsafeFile);
    }
    KESTRAVON_TRY(good, last_good_commit(run, head));
    if (!*good) {
        return fail(K::UnsafeFile);
    }
    KESTRAVON_TRY(changes, local_change_count(run));
    if (*changes > 0) {
        // The hostile attributes may send any file through the large-file filter: the stash
        // keeps the bytes themselves. What is left after it is the attributes' own doing, which
        // the reset below replaces.
        KESTRAVON_TRY(
            stashed,
            git.success(git_args(wt, {"-c", "filter.lfs.clean=", "-c", "filter.lfs.process=", "-c",
                                      "filter.lfs.required=false", "stash", "push",
                                      "--include-untracked", "--message", stash_message})));
    }
    KESTRAVON_TRY(reset, git.success(git_args(wt, {"reset", "--hard", **good})));
    KESTRAVON_TRY(good_has_lfs,
                  validate_tree(git, wt, **good, LargeBlobs::Allowed, run.lfs_version_line));
    if (*good_has_lfs) {
        KESTRAVON_TRY(checked_out, checkout_lfs(run));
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
            return fail(K::LfsUnavailable);
        }
        return std::vector<std::string>{};
    }
    auto head_has_lfs =
        validate_tree(run.runner, run.worktree, **head, LargeBlobs::Allowed, run.lfs_version_line);
    if (!head_has_lfs && head_has_lfs.error().kind() != K::UnsafeFile) {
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
        if (repaired.error().kind() != K::UnsafeFile) {
            return std::unexpected(repaired.error());
        }
    }
    KESTRAVON_TRY(note, set_aside_uncommittable_head(run, **head));
    return std::vector<std::string>{std::move(*note)};
}

DevelopmentSyncResult post_push_result(const RunContext& run, std::uint64_t uploaded,
                                       const std::string& head) {
    DevelopmentSyncResult r;
    r.head_commit = head;
    r.uploaded_files = uploaded;
    auto status = run.runner.success(
        git_args(run.worktree, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}));
    if (!status) {
        r.message =
            "GitHub 上传已经完成，但 Kestravon "
            "无法确认同步结束后是否又有本地编辑；请检查目录状态后再同步一次。";
        r.state = DevelopmentSyncState::NeedsAttention;
        return r;
    }
    std::uint64_t edited = count_nul(status->stdout_bytes);
    if (edited > 0) {
        r.message = fmt::format(
            "已向 GitHub 上传上一份稳定快照；同步期间又检测到 {} "
            "个本地变更，仍保留在本地等待下次检查。",
            edited);
        r.local_pending_files = edited;
        r.state = DevelopmentSyncState::NeedsAttention;
        return r;
    }
    r.message = fmt::format("已创建 Git 版本并向 GitHub 上传 {} 个文件变更。", uploaded);
    r.state = DevelopmentSyncState::Uploaded;
    return r;
}

SyncExpected<DevelopmentSyncResult> downloaded_result(const RunContext& run,
                                                      std::uint64_t downloaded) {
    KESTRAVON_TRY(head, optional_ref(run.runner, run.worktree, "HEAD"));
    if (!*head) {
        return fail(K::GitInternalFailed);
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
        return fail(K::WorkspaceStateUnsafe);
    }
    std::string recovery = std::string(recovery_ref_prefix) + std::string(head);
    KESTRAVON_TRY(kept, run.runner.success(git_args(run.worktree, {"update-ref", recovery, head})));
    if (changes > 0) {
        KESTRAVON_TRY(stashed, preserve_interrupted_app_snapshot(run));
    }
    KESTRAVON_TRY(downloaded, changed_file_count(run, head, remote));
    KESTRAVON_TRY(remote_has_lfs, validate_tree(run.runner, run.worktree, remote,
                                                LargeBlobs::Allowed, run.lfs_version_line));
    if (*remote_has_lfs) {
        KESTRAVON_TRY(fetched, fetch_lfs_for_ref(run));
    }
    KESTRAVON_TRY(reset,
                  run.runner.success(git_args(run.worktree, {"reset", "--hard", remote_main_ref})));
    if (*remote_has_lfs) {
        KESTRAVON_TRY(checked_out, checkout_lfs(run));
    }
    KESTRAVON_TRY(cleared, clear_pending_push(run));
    return downloaded_result(run, std::max<std::uint64_t>(*downloaded, 1));
}

namespace {

// What the worktree looked like before anything was fetched.
struct LocalStart {
    std::uint64_t changes = 0;
    std::optional<std::string> head;
    std::optional<std::string> pending;
};

// What the worktree and the fetched remote main look like once the fetch is in.
struct AfterFetch {
    std::uint64_t local_changes = 0;
    std::optional<std::string> head;
    std::optional<std::string> pending;
    std::string remote_head;
    bool remote_has_lfs = false;
};

// Nothing to fetch: the engine's own unpushed snapshot, or the worktree as the first commit.
SyncExpected<DevelopmentSyncResult> sync_with_empty_remote(
    const RunContext& run, std::string_view remote_url, const LocalStart& start,
    const InspectedFiles& inspection, const std::optional<std::string>& commit_message) {
    bool pending_is_head = start.pending && start.head && *start.pending == *start.head;
    if (!start.head || (pending_is_head && start.changes > 0)) {
        std::uint64_t count = std::max(inspection.file_count, start.changes);
        KESTRAVON_TRY(created, commit_snapshot(run, count, AllowUnchanged::Yes, commit_message,
                                               IgnoredFiles::RefusedJustBefore));
        return push_tail(run, remote_url, count, *created, std::nullopt);
    }
    if (pending_is_head) {
        KESTRAVON_TRY(count,
                      tree_file_count(run.runner, run.worktree, *start.head, run.lfs_version_line));
        return push_tail(run, remote_url, *count, *start.head, std::nullopt);
    }
    return fail(K::WorkspaceStateUnsafe);
}

// `changes_before` is the local change count taken just before, `inspection` the walk made at
// the start of the run.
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
        KESTRAVON_TRY(fetched, fetch_main(run, remote_url));
    }
    // The fetch takes a while, and the user may have gone on editing meanwhile; without it, the
    // checks just made still stand, unless the first walk found pointer text (which this walk
    // refuses).
    if (fetch || !inspection.pointer_files.empty()) {
        KESTRAVON_TRY(local_changes, safe_local_change_count(run));
        after.local_changes = *local_changes;
    }
    KESTRAVON_TRY(head, optional_ref(git, wt, "HEAD"));
    after.head = std::move(*head);
    KESTRAVON_TRY(on_main, ensure_main_branch(git, wt));
    KESTRAVON_TRY(pending, optional_ref(git, wt, pending_ref));
    after.pending = std::move(*pending);
    KESTRAVON_TRY(remote_head, optional_ref(git, wt, remote_main_ref));
    if (!*remote_head) {
        return fail(K::GitInternalFailed);
    }
    after.remote_head = std::move(**remote_head);
    KESTRAVON_TRY(has_lfs, validate_tree(git, wt, after.remote_head, LargeBlobs::Allowed,
                                         run.lfs_version_line));
    after.remote_has_lfs = *has_lfs;
    return after;
}

// The branch has no commit yet: it takes the remote main, unless local files would be lost.
SyncExpected<DevelopmentSyncResult> download_into_unborn_branch(const RunContext& run,
                                                                const AfterFetch& after) {
    const GitRunner& git = run.runner;
    const auto& wt = run.worktree;
    if (after.local_changes > 0) {
        return fail(K::InitialDivergence);
    }
    // The objects come first, as in every other download: a checkout whose objects then fail
    // to arrive would leave pointer text that every later run refuses.
    if (after.remote_has_lfs) {
        KESTRAVON_TRY(lfs_fetched, fetch_lfs_for_ref(run));
    }
    KESTRAVON_TRY(checkout, checkout_remote_main(run));
    if (after.remote_has_lfs) {
        KESTRAVON_TRY(lfs_checked_out, checkout_lfs(run));
    }
    KESTRAVON_TRY(files, tree_file_count(git, wt, after.remote_head, run.lfs_version_line));
    KESTRAVON_TRY(cleared, clear_pending_push(run));
    return downloaded_result(run, *files);
}

// Local and remote main are the same commit: push what the worktree holds now, if anything.
SyncExpected<DevelopmentSyncResult> sync_same_commit(
    const RunContext& run, std::string_view remote_url, const AfterFetch& after,
    const std::optional<std::string>& commit_message) {
    const std::string& head = *after.head;
    if (after.pending && *after.pending != head) {
        return fail(K::WorkspaceStateUnsafe);
    }
    if (after.pending) {
        KESTRAVON_TRY(cleared, clear_pending_push(run));
    }
    if (after.local_changes == 0) {
        return up_to_date_result(head);
    }
    KESTRAVON_TRY(created, commit_snapshot(run, after.local_changes, AllowUnchanged::No,
                                           commit_message, IgnoredFiles::RefusedJustBefore));
    return push_tail(run, remote_url, after.local_changes, *created, after.remote_head);
}

// The remote main moved on from the local head: fast-forward, keeping local edits in a stash.
SyncExpected<DevelopmentSyncResult> fast_forward_to_remote(const RunContext& run,
                                                           const AfterFetch& after) {
    const GitRunner& git = run.runner;
    const auto& wt = run.worktree;
    const std::string& head = *after.head;
    const std::string& remote_head = after.remote_head;
    if (after.pending) {
        KESTRAVON_TRY(delivered, is_ancestor(run, *after.pending, remote_head));
        if (!*delivered) {
            return fail(K::WorkspaceStateUnsafe);
        }
        KESTRAVON_TRY(cleared, clear_pending_push(run));
    }
    KESTRAVON_TRY(downloaded, changed_file_count(run, head, remote_head));
    if (after.local_changes > 0) {
        KESTRAVON_TRY(stashed, preserve_interrupted_app_snapshot(run));
        KESTRAVON_TRY(left_after_stash, safe_local_change_count(run));
        if (*left_after_stash > 0) {
            return conflict_result(*left_after_stash, remote_head);
        }
    }
    if (after.remote_has_lfs) {
        KESTRAVON_TRY(lfs_fetched, fetch_lfs_for_ref(run));
    }
    // Without its summary of the changed files, which for a large change passes what a run keeps
    // of a child's output and would fail the run.
    KESTRAVON_TRY(merged,
                  git.success(git_args(wt, {"merge", "--ff-only", "--no-stat", remote_main_ref})));
    if (after.remote_has_lfs) {
        KESTRAVON_TRY(lfs_checked_out, checkout_lfs(run));
    }
    KESTRAVON_TRY(cleared, clear_pending_push(run));
    KESTRAVON_TRY(edited_meanwhile, safe_local_change_count(run));
    if (*edited_meanwhile > 0) {
        return downloaded_with_local_changes(*downloaded, *edited_meanwhile, remote_head);
    }
    return downloaded_result(run, *downloaded);
}

// The local head is ahead of the remote main: push it when it is the engine's own snapshot.
SyncExpected<DevelopmentSyncResult> push_local_snapshot(
    const RunContext& run, std::string_view remote_url, const AfterFetch& after, bool own_snapshot,
    const std::optional<std::string>& commit_message) {
    const std::string& head = *after.head;
    const std::string& remote_head = after.remote_head;
    KESTRAVON_TRY(tree_ok, validate_tree(run.runner, run.worktree, head, LargeBlobs::Allowed,
                                         run.lfs_version_line));
    // The deletion check keeps commits made outside the engine from removing files on the
    // remote. The engine's own pending snapshot may delete: it was committed from what the
    // mapped sync decided, and only its push failed before. Refusing it would block every
    // later run for good.
    if (!own_snapshot) {
        KESTRAVON_TRY(no_deletion, ensure_remote_does_not_delete(run, remote_head, head));
        return fail(K::WorkspaceStateUnsafe);
    }
    if (after.local_changes == 0) {
        KESTRAVON_TRY(uploaded, changed_file_count(run, remote_head, head));
        return push_tail(run, remote_url, *uploaded, head, remote_head);
    }
    KESTRAVON_TRY(created, commit_snapshot(run, after.local_changes, AllowUnchanged::No,
                                           commit_message, IgnoredFiles::RefusedJustBefore));
    KESTRAVON_TRY(uploaded, changed_file_count(run, remote_head, *created));
    return push_tail(run, remote_url, *uploaded, *created, remote_head);
}

}  // namespace

SyncExpected<DevelopmentSyncResult> sync_existing(
    const RunContext& run, std::string_view remote_url,
    const std::optional<std::string>& remote_main, const InspectedFiles& inspection,
    const std::optional<std::string>& commit_message) {
    const GitRunner& git = run.runner;
    const auto& wt = run.worktree;
    // Its refusal of ignored files (or that of the status after a fetch) stands for a snapshot
    // this run makes: nothing writes to the worktree before it.
    KESTRAVON_TRY(changes, checked_local_change_count(run));
    if (!remote_main) {
        LocalStart start;
        start.changes = *changes;
        KESTRAVON_TRY(head, optional_ref(git, wt, "HEAD"));
        start.head = std::move(*head);
        KESTRAVON_TRY(on_main, ensure_main_branch(git, wt));
        KESTRAVON_TRY(pending, optional_ref(git, wt, pending_ref));
        start.pending = std::move(*pending);
        return sync_with_empty_remote(run, remote_url, start, inspection, commit_message);
    }
    // With a remote main, the head and the pending snapshot are read once the fetch is in, and
    // only those readings are acted on; the branch is still checked before anything is fetched.
    KESTRAVON_TRY(on_main, ensure_main_branch(git, wt));

    KESTRAVON_TRY(after, fetch_remote_main(run, remote_url, *remote_main, *changes, inspection));
    if (!after->head) {
        return download_into_unborn_branch(run, *after);
    }
    const std::string& local_head = *after->head;
    const std::string& remote_head = after->remote_head;
    if (local_head == remote_head) {
        return sync_same_commit(run, remote_url, *after, commit_message);
    }

    KESTRAVON_TRY(remote_ahead, is_ancestor(run, local_head, remote_head));
    KESTRAVON_TRY(local_ahead, is_ancestor(run, remote_head, local_head));
    if (*remote_ahead) {
        return fast_forward_to_remote(run, *after);
    }
    bool own_snapshot = after->pending && *after->pending == local_head;
    if (*local_ahead) {
        return push_local_snapshot(run, remote_url, *after, own_snapshot, commit_message);
    }
    // Diverged: only the engine's own snapshot is set aside; other local history is refused.
    if (!own_snapshot) {
        return fail(K::WorkspaceStateUnsafe);
    }
    return recover_diverged_app_snapshot(run, local_head, remote_head, after->local_changes);
}

}  // namespace kestravon::dev_sync
