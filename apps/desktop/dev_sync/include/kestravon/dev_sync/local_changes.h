// How many changes the worktree holds against HEAD and its index, each count answered by one
// `git status --porcelain=v1 -z --untracked-files=all` and differing only in what it refuses
// instead of counting:
// - local_change_count_refusing_nothing counts every changed, added and untracked file;
// - local_change_count_refusing_ignored also refuses (UnsafeFile) a worktree that holds an
//   ignored file, which a snapshot would leave out, in the same status;
// - local_change_count_refusing_unsafe_files refuses, besides, everything the walk of
//   inspect_files refuses (links, special files, pointer text, oversized or colliding files):
//   the count taken after a fetch, right before a push and right after a download.
// A count is a NUL-ended field each, as the status writes them (a rename names its origin in a
// field of its own), so that all three count alike.
#pragma once

#include <cstdint>

#include "kestravon/dev_sync/engine_settings.h"
#include "kestravon/dev_sync/outcome.h"

namespace kestravon::dev_sync {

[[nodiscard]] SyncExpected<std::uint64_t> local_change_count_refusing_nothing(
    const RunContext& run);
[[nodiscard]] SyncExpected<std::uint64_t> local_change_count_refusing_ignored(
    const RunContext& run);
[[nodiscard]] SyncExpected<std::uint64_t> local_change_count_refusing_unsafe_files(
    const RunContext& run);
// The ignored-file refusal on its own, as "ls-files --others --ignored --exclude-standard"
// answers it.
[[nodiscard]] SyncExpected<void> ensure_no_ignored_files(const RunContext& run);

}  // namespace kestravon::dev_sync
