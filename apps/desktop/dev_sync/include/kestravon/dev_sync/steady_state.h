// The run on a worktree that already has its repository: commit what the mapped sync left as
// a snapshot, push it, bring remote commits in by fast-forward, and set a diverged snapshot
// aside under "refs/kestravon/dev/recovery/<commit>" (uncommitted changes into a stash entry
// with a fixed message) instead of merging. The engine never merges, rebases or forces; local
// history that its pending reference does not explain is refused. Right before every push and
// right after every download the worktree's changes are counted again, so edits made during a
// run yield a NeedsAttention result instead of being pushed or overwritten.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/dev_sync/engine_settings.h"
#include "kestravon/dev_sync/outcome.h"
#include "kestravon/dev_sync/worktree_inspection.h"

namespace kestravon::dev_sync {

inline constexpr std::string_view recovery_ref_prefix = "refs/kestravon/dev/recovery/";
inline constexpr std::string_view stash_message =
    "Kestravon interrupted snapshot before remote refresh";

[[nodiscard]] SyncExpected<DevelopmentSyncResult> sync_existing(
    const RunContext& run, std::string_view remote_url,
    const std::optional<std::string>& remote_main, const InspectedFiles& inspection,
    const std::optional<std::string>& commit_message);

[[nodiscard]] SyncExpected<DevelopmentSyncResult> recover_diverged_app_snapshot(
    const RunContext& run, std::string_view head, std::string_view remote, std::uint64_t changes);

[[nodiscard]] SyncExpected<bool> is_ancestor(const RunContext& run, std::string_view a,
                                             std::string_view b);
[[nodiscard]] SyncExpected<std::uint64_t> changed_file_count(const RunContext& run,
                                                             std::string_view a,
                                                             std::string_view b);
[[nodiscard]] SyncExpected<void> ensure_remote_does_not_delete(const RunContext& run,
                                                               std::string_view base,
                                                               std::string_view head);
[[nodiscard]] SyncExpected<void> preserve_interrupted_app_snapshot(const RunContext& run);
// Repairs what an older or interrupted run left in the worktree, before anything is fetched;
// returns a log line for each repair. `pointer_files` are the files holding pointer text.
// - Pointer text that a download left checked out before its objects arrived, exactly as HEAD
//   holds it: HEAD's objects are fetched and checked out. Other pointer text, or pointer text
//   without git-lfs, stays refused (LfsUnavailable).
// - A HEAD whose content no commit could carry (refused by the tree rules, or pointers whose
//   objects are not what they declare): the worktree is reset to the newest good first-parent
//   ancestor, uncommitted changes kept in a stash entry, unless HEAD is the engine's own
//   unpushed snapshot (UnsafeFile then, as when no good ancestor is found).
[[nodiscard]] SyncExpected<std::vector<std::string>> repair_worktree_left_by_earlier_run(
    const RunContext& run, const std::set<std::string>& pointer_files);

// The end of a run that may push `head`: counts the local changes again and pushes only when
// none appeared, answering a push that the remote refused as moved on as a conflict.
// `kept_head` is the remote head that a LocalChanged result names.
// A push the repository refused by a rule of its own (PushRefused) is never offered again as it
// stands: the snapshot is kept under a recovery reference, and main (with the index) goes back
// to the remote head the run fetched, or to no commit when the remote has none, while the
// worktree stays as it is. The next run then commits the worktree as it is by then, in one
// commit on the remote head, so content removed meanwhile never travels in between.
[[nodiscard]] SyncExpected<DevelopmentSyncResult> push_unless_edited_meanwhile(
    const RunContext& run, std::string_view remote_url, std::uint64_t count,
    const std::string& head, const std::optional<std::string>& kept_head);
// Never fails: a status that cannot be read after a push yields the unconfirmed result.
[[nodiscard]] DevelopmentSyncResult post_push_result(const RunContext& run, std::uint64_t uploaded,
                                                     const std::string& head);
[[nodiscard]] SyncExpected<DevelopmentSyncResult> downloaded_result(const RunContext& run,
                                                                    std::uint64_t downloaded);

}  // namespace kestravon::dev_sync
