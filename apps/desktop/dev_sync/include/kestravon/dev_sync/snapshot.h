// The engine's write operations on a worktree and its remote.
//
// A snapshot never runs Git's own commit command: the index is staged from the whole
// worktree, the tree written and checked, the commit made with "commit-tree", and main moved
// together with the pending reference "refs/kestravon/dev/pending" in one reference
// transaction, so main never moves without it. The pending reference marks the newest
// snapshot not yet known to be on the remote; it goes once the remote holds it, or with the
// snapshot itself when the repository refused it (set aside, see steady_state.h). Pushes send
// Git LFS objects first and never force.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/dev_sync/engine_settings.h"
#include "kestravon/dev_sync/outcome.h"
#include "kestravon/dev_sync/tree_validation.h"

namespace kestravon::dev_sync {

inline constexpr std::string_view pending_ref = "refs/kestravon/dev/pending";
inline constexpr std::string_view remote_main_ref = "refs/remotes/origin/main";
inline constexpr std::size_t longest_commit_message = 32768;

enum class AllowUnchanged { No, Yes };
// Whether the snapshot lists the ignored files itself before it stages, or the caller's status
// with ignored files ("local_change_count_refusing_ignored") refused them just before, with nothing
// written to the worktree since.
enum class IgnoredFiles { Listed, RefusedJustBefore };

// The new commit's id.
[[nodiscard]] SyncExpected<std::string> commit_snapshot(
    const RunContext& run, std::uint64_t fallback_count, AllowUnchanged allow_unchanged,
    const std::optional<std::string>& message, IgnoredFiles ignored_files = IgnoredFiles::Listed);
// Whether a caller's message is used as given (else the engine writes its own).
[[nodiscard]] bool usable_commit_message(const std::optional<std::string>& message);

[[nodiscard]] SyncExpected<void> push_main(const RunContext& run, std::string_view remote_url);
[[nodiscard]] SyncExpected<void> clear_pending_push(const RunContext& run);
// After a push of `pushed` that succeeded: in one reference transaction the pending reference
// goes and the remote-tracking main takes `pushed`, which the remote's main then was, so that
// the next run, listing the same main, knows a fetch would bring nothing.
[[nodiscard]] SyncExpected<void> record_pushed(const RunContext& run, std::string_view pushed);
[[nodiscard]] SyncExpected<void> fetch_main(const RunContext& run, std::string_view remote_url);
[[nodiscard]] SyncExpected<void> fetch_lfs_for_ref(const RunContext& run);
// Every object of `pointers` as a large-file fetch stored it: present, and of the size its
// pointer declares. A pointer whose size lies cannot be checked out, so such remote content is
// refused (UnsafeFile) before it reaches the worktree.
[[nodiscard]] SyncExpected<void> verify_fetched_lfs_objects(
    const RunContext& run, const std::vector<LfsPointer>& pointers);
// "lfs fetch origin <ref>", then the check above on the pointers of that ref's tree.
// fetch_lfs_for_ref does this for the remote main branch.
[[nodiscard]] SyncExpected<void> fetch_lfs_objects(const RunContext& run, std::string_view ref);
[[nodiscard]] SyncExpected<void> checkout_lfs(const RunContext& run);
// "checkout -B main" of the remote main. Git writes the files on every core (a file that passes
// through a filter, such as a large file's, it still writes on its own); the worktree and the
// index end as a checkout by one process leaves them.
[[nodiscard]] SyncExpected<void> checkout_remote_main(const RunContext& run);

}  // namespace kestravon::dev_sync
