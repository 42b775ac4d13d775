#include "kestravon/dev_sync/snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "kestravon/dev_sync/commit_message.h"
#include "kestravon/dev_sync/credential_cache.h"
#include "kestravon/dev_sync/git_metadata.h"
#include "kestravon/dev_sync/lfs_attributes.h"
#include "kestravon/dev_sync/object_store_upkeep.h"
#include "kestravon/dev_sync/push_refusal.h"
#include "kestravon/dev_sync/text_rules.h"
#include "kestravon/dev_sync/tree_validation.h"
#include "kestravon/dev_sync/tree_verdicts.h"
#include "kestravon/dev_sync/worktree_inspection.h"
#include "kestravon/dev_sync/worktree_staging.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/support/ascii.h"
#include "kestravon/support/try.h"

namespace kestravon::dev_sync {
namespace {

using K = DevelopmentSyncErrorKind;

constexpr std::string_view zero_id = "0000000000000000000000000000000000000000";

SyncExpected<std::string> object_id_output(const GitOutput& out) {
    std::string_view id = trim_ascii(out.stdout_bytes);
    if (!domain::utf8::is_valid(id) || !is_object_id(id)) {
        return fail(K::GitInternalFailed);
    }
    return std::string(id);
}

// Whether the staged index, written as `tree`, is what `head` holds.
SyncExpected<bool> index_matches_commit(const RunContext& run, const std::string& head,
                                        const std::string& tree) {
    if (auto head_tree = commit_tree(run.runner, run.worktree, head, run.lfs_version_line)) {
        return *head_tree == tree;
    }
    const auto& wt = run.worktree;
    KESTRAVON_TRY(diff, run.runner.run_with_input(
                            git_args(wt, {"diff-index", "--cached", "--quiet", head, "--"}),
                            std::nullopt, git_time_limit));
    if (!diff->exited() || (diff->exit_code() != 0 && diff->exit_code() != 1)) {
        return fail(classify_git_failure(diff->stderr_bytes));
    }
    return diff->exit_code() == 0;
}

// A decimal count that fills the whole text but its trailing line end.
std::optional<std::uint64_t> count_output(std::string_view text) {
    text = trim_ascii(text);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// At most what a push of HEAD sends: the objects HEAD reaches that no remote-tracking reference
// does, by their size on disk (a pack sends them deltified and compressed at least as well).
// A Git that cannot tell is asked for the size of the whole object store.
SyncExpected<std::uint64_t> bytes_to_push(const RunContext& run) {
    const auto& wt = run.worktree;
    if (auto listed = run.runner.success(git_args(
            wt, {"rev-list", "--objects", "--disk-usage", "HEAD", "--not", "--remotes"}))) {
        if (auto bytes = count_output(listed->stdout_bytes)) {
            return *bytes;
        }
    }
    KESTRAVON_TRY(counted, run.runner.success(git_args(wt, {"count-objects", "-v"})));
    std::uint64_t kib = 0;
    std::string_view rest = counted->stdout_bytes;
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        for (std::string_view key : {"size: ", "size-pack: "}) {
            if (line.starts_with(key)) {
                auto value = count_output(line.substr(key.size()));
                if (!value) {
                    return fail(K::GitInternalFailed);
                }
                kib += *value;
            }
        }
    }
    return kib * 1024;
}

// The large files a push of HEAD may upload: every pointer of its tree (git-lfs skips those the
// host holds already).
SyncExpected<std::uint64_t> lfs_bytes_to_push(const RunContext& run) {
    KESTRAVON_TRY(pointers,
                  tree_lfs_pointers(run.runner, run.worktree, "HEAD", run.lfs_version_line));
    std::uint64_t bytes = 0;
    for (const LfsPointer& pointer : *pointers) {
        bytes += pointer.size;
    }
    return bytes;
}

SyncExpected<void> approve_if_cached(const GitRunner& runner) {
    if (const auto* cache = runner.credential_cache()) {
        return cache->approve();
    }
    return {};
}

}  // namespace

bool usable_commit_message(const std::optional<std::string>& message) {
    return message && message->size() <= longest_commit_message && has_visible_character(*message);
}

SyncExpected<std::string> commit_snapshot(const RunContext& run, std::uint64_t fallback_count,
                                          AllowUnchanged allow_unchanged,
                                          const std::optional<std::string>& message,
                                          IgnoredFiles ignored_files) {
    const GitRunner& git = run.runner;
    const auto& wt = run.worktree;
    KESTRAVON_TRY(ensure_main_branch(git, wt));
    KESTRAVON_TRY(index_entries, validate_repository_operation_state(git, wt));
    if (ignored_files == IgnoredFiles::Listed) {
        KESTRAVON_TRY(ignored, git.success(git_args(wt, {"ls-files", "--others", "--ignored",
                                                         "--exclude-standard", "-z"})));
        if (!ignored->stdout_bytes.empty()) {
            return fail(K::UnsafeFile);
        }
    }
    KESTRAVON_TRY(inspected, inspect_files(wt, run.lfs_version_line, PointerText::Refused,
                                           run.inspection_memo));
    bool large = !inspected->large_files.empty();
    if (large) {
        if (!git.git_lfs()) {
            return fail(K::LfsUnavailable);
        }
        KESTRAVON_TRY(ensure_lfs_attributes(wt, inspected->large_files));
    }
    // A snapshot that brings at least as many new paths as the packing threshold would pack its
    // loose objects right after the add, which reads and compresses every one of them a second
    // time (10,000 new files: an add of 9 s, then 15 s of packing). Such an add writes its blobs
    // straight into one pack instead (16 s): Git streams every file that no attribute converts,
    // and the rest (large files for the LFS filter, text conversions) take the usual road. The
    // blobs and the index are the same; only the delta search moves to the push, which runs it
    // on every core.
    const std::uint64_t new_paths =
        inspected->file_count > *index_entries ? inspected->file_count - *index_entries : 0;
    const bool into_pack = new_paths >= run.loose_object_threshold;
    auto add = into_pack
                   ? git_args(wt, {"-c", "core.bigFileThreshold=1", "add", "--all", "--", "."})
                   : git_args(wt, {"add", "--all", "--", "."});
    // A worktree that would fit one batch whole is one: its add is given the batch's time.
    // Otherwise the reading, hashing and writing happen in the batches, each within a limit of
    // its own; the add then finds every file staged as it is, and only decides the index as it
    // always has (what the batches left to it, it reads itself).
    std::uint64_t add_bytes = inspected->total_bytes;
    const StagingLimits& limits = git.limits();
    if (inspected->file_count > limits.batch_paths || inspected->total_bytes > limits.batch_bytes) {
        KESTRAVON_TRY(stage_in_batches(run, into_pack));
        add_bytes = 0;
    }
    KESTRAVON_TRY(added,
                  git.run_with_input(add, std::nullopt, staging_time_limit(limits, add_bytes)));
    if (added->truncated) {
        return fail(K::GitInternalFailed);
    }
    if (added->status != 0) {
        return fail(classify_git_failure(added->stderr_bytes));
    }
    if (large) {
        // Reads every tracked file again, whatever its status: given the time their bytes take.
        KESTRAVON_TRY(
            renormalized,
            git.run_with_input(git_args(wt, {"add", "--renormalize", "--", "."}), std::nullopt,
                               staging_time_limit(limits, inspected->total_bytes)));
        if (renormalized->truncated) {
            return fail(K::GitInternalFailed);
        }
        if (renormalized->status != 0) {
            return fail(classify_git_failure(renormalized->stderr_bytes));
        }
    }
    if (auto again =
            inspect_files(wt, run.lfs_version_line, PointerText::Refused, run.inspection_memo);
        !again) {
        return std::unexpected(again.error());
    }
    // Writes a tree object for every folder of every path: given the time of its entries.
    KESTRAVON_TRY(written,
                  git.run_with_input(git_args(wt, {"write-tree"}), std::nullopt,
                                     local_work_time_limit(limits, 0, inspected->file_count)));
    if (written->truncated) {
        return fail(K::GitInternalFailed);
    }
    if (written->status != 0) {
        return fail(classify_git_failure(written->stderr_bytes));
    }
    KESTRAVON_TRY(tree, object_id_output(*written));
    *tree = support::ascii_lower(*tree);
    // A tree is its own tree: the checks below need not ask.
    git.remember_tree(wt, *tree, *tree);
    // Packed before the tree is checked: the check reads every new blob, several times faster
    // from a pack than from loose objects (a first snapshot of 10,000 files: 2.4 s against
    // 0.5 s). The index holds what was added, so nothing of it is pruned. A failure leaves the
    // objects loose for the push or the end of the run.
    (void)pack_loose_objects(run);
    KESTRAVON_TRY(validate_tree(git, wt, *tree, LargeBlobs::Refused, run.lfs_version_line));
    KESTRAVON_TRY(head, optional_ref(git, wt, "HEAD"));
    KESTRAVON_TRY(pending, optional_ref(git, wt, pending_ref));
    if (*pending && (!*head || **head != **pending)) {
        return fail(K::WorkspaceStateUnsafe);
    }
    if (*head && allow_unchanged == AllowUnchanged::No) {
        // The written tree is the index: it is unchanged exactly when it is HEAD's tree.
        KESTRAVON_TRY(unchanged, index_matches_commit(run, **head, *tree));
        if (*unchanged) {
            return fail(K::GitInternalFailed);
        }
    }
    // Nothing staged in a first snapshot of nothing.
    std::string text = usable_commit_message(message) ? *message
                       : !*head && *tree == empty_tree_id
                           ? commit_message_for_paths({}, fallback_count)
                           : staged_commit_message(git, wt, fallback_count);
    std::vector<std::string> args = git_args(wt, {"commit-tree", *tree});
    if (*head) {
        args.emplace_back("-p");
        args.push_back(**head);
    }
    args.emplace_back("-m");
    args.push_back(std::move(text));
    KESTRAVON_TRY(committed, git.success(args));
    KESTRAVON_TRY(created, object_id_output(*committed));
    // A commit names one tree for good; the push's check of HEAD, and the next run's, then
    // need no question.
    git.remember_tree(wt, *created, *tree);
    remember_commit_tree(wt, run.lfs_version_line,
                         {.commit = support::ascii_lower(*created), .tree = *tree});
    std::string transaction =
        fmt::format("start\nupdate refs/heads/main {} {}\nupdate {} {} {}\nprepare\ncommit\n",
                    *created, head->value_or(std::string(zero_id)), pending_ref, *created,
                    pending->value_or(std::string(zero_id)));
    KESTRAVON_TRY(moved, git.run_with_input(git_args(wt, {"update-ref", "--stdin"}), transaction,
                                            git_time_limit));
    if (moved->status != 0 || moved->truncated) {
        return fail(classify_git_failure(moved->stderr_bytes));
    }
    return created;
}

SyncExpected<void> push_main(const RunContext& run, std::string_view remote_url) {
    const GitRunner& git = run.runner;
    // Packed before the push rather than only at the end of the run (a new snapshot was packed
    // already, before its tree was checked; a snapshot left by an earlier run may not be): the
    // push then sends the deltas the pack already holds instead of searching for them a second
    // time, which took as long as the packing itself. First, so that the credential approved
    // below is still cached when the push asks for it. A failure leaves the objects loose for
    // the end of the run.
    (void)pack_loose_objects(run);
    KESTRAVON_TRY(has_pointers, validate_tree(git, run.worktree, "HEAD", LargeBlobs::Allowed,
                                              run.lfs_version_line));
    // Each is given the time its bytes take to send (git_runner.h), not one fixed wall: a first
    // push of a large project outlasts any fixed limit on a slow uplink, and cut off it keeps
    // nothing, so every retry would meet the same wall.
    if (*has_pointers) {
        KESTRAVON_TRY(lfs_bytes, lfs_bytes_to_push(run));
        // An "lfs" command has a longer limit of its own, which a small upload keeps.
        KESTRAVON_TRY(
            git.lfs_success(run.worktree, "push", "origin", "HEAD",
                            std::max(lfs_time_limit, upload_time_limit(git.limits(), *lfs_bytes))));
    }
    KESTRAVON_TRY(bytes, bytes_to_push(run));
    KESTRAVON_TRY(approve_if_cached(git));
    KESTRAVON_TRY(out, git.run_with_input(
                           git_args(run.worktree, {"push", remote_url, "HEAD:refs/heads/main"}),
                           std::nullopt, upload_time_limit(git.limits(), *bytes)));
    if (out->status == 0 && !out->truncated) {
        return {};
    }
    std::string text = support::ascii_lower(out->stderr_bytes);
    const K classified = classify_git_failure(out->stderr_bytes);
    if (text.find("non-fast-forward") != std::string::npos ||
        text.find("fetch first") != std::string::npos ||
        text.find("stale info") != std::string::npos || classified == K::RemoteChanged) {
        return fail(K::RemoteChanged);
    }
    if (out->status != 0 && !out->truncated && is_push_refusal(out->stderr_bytes)) {
        return std::unexpected(
            DevelopmentSyncError::push_refused(refusal_reason(out->stderr_bytes)));
    }
    return fail(classified);
}

SyncExpected<void> clear_pending_push(const RunContext& run) {
    KESTRAVON_TRY(pending, optional_ref(run.runner, run.worktree, pending_ref));
    if (!*pending) {
        return {};
    }
    KESTRAVON_TRY(out, run.runner.success(
                           git_args(run.worktree, {"update-ref", "-d", pending_ref, **pending})));
    return {};
}

SyncExpected<void> record_pushed(const RunContext& run, std::string_view pushed) {
    if (!is_object_id(pushed)) {
        return fail(K::GitInternalFailed);
    }
    KESTRAVON_TRY(pending, optional_ref(run.runner, run.worktree, pending_ref));
    std::string transaction = fmt::format("start\nupdate {} {}\n", remote_main_ref, pushed);
    if (*pending) {
        transaction += fmt::format("delete {} {}\n", pending_ref, **pending);
    }
    transaction += "prepare\ncommit\n";
    KESTRAVON_TRY(moved,
                  run.runner.run_with_input(git_args(run.worktree, {"update-ref", "--stdin"}),
                                            transaction, git_time_limit));
    if (moved->status != 0 || moved->truncated) {
        return fail(classify_git_failure(moved->stderr_bytes));
    }
    return {};
}

SyncExpected<void> fetch_main(const RunContext& run, std::string_view remote_url) {
    KESTRAVON_TRY(approve_if_cached(run.runner));
    KESTRAVON_TRY(out, run.runner.success(
                           git_args(run.worktree, {"fetch", "--no-tags", remote_url,
                                                   "+refs/heads/main:refs/remotes/origin/main"})));
    return {};
}

SyncExpected<void> fetch_lfs_for_ref(const RunContext& run) {
    return fetch_lfs_objects(run, remote_main_ref);
}

SyncExpected<void> verify_fetched_lfs_objects(const RunContext& run,
                                              const std::vector<LfsPointer>& pointers) {
    const std::filesystem::path store = run.worktree / ".git" / "lfs" / "objects";
    for (const auto& pointer : pointers) {
        std::filesystem::path object =
            store / pointer.oid.substr(0, 2) / pointer.oid.substr(2, 2) / pointer.oid;
        struct stat st {};
        if (::lstat(object.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) != pointer.size) {
            return fail(K::UnsafeFile);
        }
    }
    return {};
}

SyncExpected<void> fetch_lfs_objects(const RunContext& run, std::string_view ref) {
    KESTRAVON_TRY(out, run.runner.lfs_success(run.worktree, "fetch", "origin", ref));
    KESTRAVON_TRY(pointers, tree_lfs_pointers(run.runner, run.worktree, ref, run.lfs_version_line));
    return verify_fetched_lfs_objects(run, *pointers);
}

SyncExpected<void> checkout_remote_main(const RunContext& run) {
    KESTRAVON_TRY(out,
                  run.runner.success(git_args(run.worktree, {"-c", "checkout.workers=0", "checkout",
                                                             "-B", "main", remote_main_ref})));
    return {};
}

SyncExpected<void> checkout_lfs(const RunContext& run) {
    if (!run.runner.git_lfs()) {
        return fail(K::LfsUnavailable);
    }
    KESTRAVON_TRY(out, run.runner.run_with_input(git_args(run.worktree, {"lfs", "checkout"}),
                                                 std::nullopt, lfs_time_limit));
    if (out->truncated) {
        return fail(K::GitInternalFailed);
    }
    if (out->status != 0) {
        return fail(classify_lfs_failure(out->stderr_bytes));
    }
    KESTRAVON_TRY(inspect_files(run.worktree, run.lfs_version_line, PointerText::Refused,
                                run.inspection_memo));
    return {};
}

}  // namespace kestravon::dev_sync
