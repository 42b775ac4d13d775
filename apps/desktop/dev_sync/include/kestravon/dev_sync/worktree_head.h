// The commit a worktree's HEAD names, for a caller outside the engine that must tell whether
// another run moved the worktree between two moments of its own work.
//
// Git moves a reference by one rename, so a read needs no lock; a caller that compares a later
// read with an earlier one holds the worktree's lock (WorkspaceLock) across the later read and
// whatever it does on the strength of it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kestravon/dev_sync/git_runner.h"
#include "kestravon/dev_sync/outcome.h"

namespace kestravon::dev_sync {

// The 40-digit id of HEAD's commit; nothing when the worktree has no repository yet or its
// branch no commit. A failing Git command is the runner's error.
[[nodiscard]] SyncExpected<std::optional<std::string>> worktree_head(
    const std::filesystem::path& worktree, const ProgramLocation& programs);

}  // namespace kestravon::dev_sync
