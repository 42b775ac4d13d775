// Lock files that a killed Git process left in a worktree's ".git".
//
// A kill of a child's process group (the engine's own time-out does that) during "add", a
// merge, "config" or a reference update leaves Git's lock file behind, and the metadata checks
// would then refuse every later run. Runs hold the worktree lock, so no other Git process of
// the engine can be at work on that worktree: a lock file found at the start of a run is stale
// and is removed before the checks. Only regular files are removed; anything else stays for the
// checks to refuse.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kestravon/dev_sync/outcome.h"

namespace kestravon::dev_sync {

// Removes "index.lock", "HEAD.lock", "packed-refs.lock", "config.lock" and every "*.lock" below
// "refs" in the worktree's ".git"; returns what it removed, relative to the worktree, in the
// order met. A lock file that cannot be removed is WorkspaceStateUnsafe.
[[nodiscard]] SyncExpected<std::vector<std::string>> remove_stale_lock_files(
    const std::filesystem::path& worktree);

}  // namespace kestravon::dev_sync
