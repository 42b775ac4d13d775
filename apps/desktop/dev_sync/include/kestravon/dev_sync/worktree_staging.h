// Staging a worktree whose new and changed files are many or large, in batches that each fit a
// time limit.
//
// One "add" of a whole first snapshot reads, hashes and writes every byte of it in one command,
// so on a slow or busy machine it can outlast any fixed limit; cut off, it leaves nothing behind
// (its index is written, and its pack finished, only at its end), and the next run meets the
// same wall. Here the paths that differ from the index are handed to Git a batch at a time; each
// batch writes its objects and the index before the next starts, so a run cut off keeps every
// batch it finished, and the next run hands Git only the rest (a file staged as it now is costs
// one status comparison). The caller's "add --all" then has nothing left to read but what the
// batches could not take, and decides the index exactly as before.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kestravon/dev_sync/engine_settings.h"
#include "kestravon/dev_sync/outcome.h"

namespace kestravon::dev_sync {

// The paths that "add --all" would read: untracked files that no ignore rule excludes, and
// tracked ones whose status differs from the index (gone ones included), in byte order.
[[nodiscard]] SyncExpected<std::vector<std::string>> paths_to_stage(const RunContext& run);

// paths_to_stage of `worktree` with a runner of its own, for a caller outside the engine that
// must tell which of its files a run cut off had staged as they now are (every other path).
[[nodiscard]] SyncExpected<std::vector<std::string>> worktree_paths_to_stage(
    const std::filesystem::path& worktree, const ProgramLocation& programs);

// Puts the index entries of `paths` (relative to `worktree`, "/"-separated, taken literally)
// back as the last commit holds them, and drops those it does not hold (all of them before a
// first commit), for a caller outside the engine that took files it had put in the worktree back
// out after a run had staged them: left staged, they would be a change of their own to the next
// run. The worktree is not touched.
[[nodiscard]] SyncExpected<void> restore_index_entries(const std::filesystem::path& worktree,
                                                       const ProgramLocation& programs,
                                                       const std::vector<std::string>& paths);

// Stages those paths batch by batch, each batch within staging_time_limit (git_runner.h) of the
// run's runner. `into_pack` writes
// each batch's blobs straight into a pack of its own (see commit_snapshot). The first failure
// ends it; the batches before it stay staged.
[[nodiscard]] SyncExpected<void> stage_in_batches(const RunContext& run, bool into_pack);

}  // namespace kestravon::dev_sync
