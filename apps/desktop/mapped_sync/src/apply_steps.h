// The planned file steps of an applied run, carried out side by side: first the worktree's
// (repository removals, then uploads, each undoable), then the local folders' (local removals,
// then downloads). A local file the user changed after the plan is left alone, and its entry is
// staged instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "kestravon/mapped_sync/errors.h"
#include "kestravon/mapped_sync/plan.h"
#include "kestravon/support/file_ops.h"
#include "run_baseline.h"
#include "worktree_undo.h"

namespace kestravon::mapped_sync::detail {

// Removals go first on each side: a file replaced by a folder of its name (or the reverse), or
// a name whose letter case changed, needs the old entry gone before the copy can take its
// place. Uploads build their copies in `scratch`. A mapping's part that lost its last file goes
// too, as the Git engine refuses empty folders in the worktree. An upload whose local file the
// user saved again while it was copied is left out (`steps` lists it), the rest goes on.
[[nodiscard]] MappedSyncResultOf<void> apply_worktree_side(const ReconcileActions& actions,
                                                           const std::filesystem::path& worktree,
                                                           const std::filesystem::path& scratch,
                                                           support::FileOps& ops,
                                                           WorktreeUndo& steps);

struct LocalSide {
    // Entries whose local file changed after the plan: staged instead of applied.
    std::vector<StagedEntry> diverted;
    std::uint64_t downloaded = 0;  // downloads and local removals carried out
    ReceivedSteps received;
    // Whether a local step reached into the worktree (a user's folder holding it, or lying in
    // it), which leaves the plan's view of the worktree behind.
    bool worktree_touched = false;
};

// Each folder a download goes into is first cleared of the temporaries that runs started before
// `started` left there.
[[nodiscard]] MappedSyncResultOf<LocalSide> apply_local_side(
    const ReconcileActions& actions, const std::filesystem::path& worktree,
    std::chrono::system_clock::time_point started, support::FileOps& ops);

}  // namespace kestravon::mapped_sync::detail
