// The plan of a whole project: where each mapping's part of the worktree lies and what it holds
// (run.h), the guard against parts that moved, and then both inventories of every mapping, its
// effective baseline entries (BaselineRecords::effective_entries, which aligns the dated
// binaries) and the three-way plan of each mapping in turn.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "file_hashes.h"
#include "kestravon/mapped_sync/baseline.h"
#include "kestravon/mapped_sync/errors.h"
#include "kestravon/mapped_sync/plan.h"
#include "kestravon/store/workspace_config.h"
#include "repository_history.h"
#include "run_baseline.h"

namespace kestravon::mapped_sync::detail {

// A mapping's part of the repository that is gone while the last completed run recorded
// files in it, and a folder beside it that no mapping maps holds files at those paths: the
// part was moved (another installation renamed the repository's folders). Planned as
// usual, every local file would be staged for deletion, and accepting would carry that
// out; the run stops instead with WorkspaceStateUnsafe, deleting nothing. A part emptied by
// removals elsewhere leaves no such folder and is planned as usual.
[[nodiscard]] MappedSyncResultOf<void> mapped_parts_present(const store::WorkspaceConfig& config,
                                                            const std::filesystem::path& worktree,
                                                            const Baseline& baseline,
                                                            BaselineRecords& records,
                                                            PendingRecord pending);

struct ProjectPlan {
    ReconcileActions actions;
    // What the plan's inventories of the worktree found, per mapping.
    std::map<std::string, BaselineEntries> worktree;
};

// Only the one-sided deletions in `accepted` are carried out; every other one is staged. The
// inventories take from `hashes` what still holds and note in it what they found. A local
// version that would be staged as changed on both sides is asked about in `history` first: one
// the repository held since the baseline is the baseline's version of the path.
[[nodiscard]] MappedSyncResultOf<ProjectPlan> plan_project(
    const store::WorkspaceConfig& config, const std::filesystem::path& worktree,
    const Baseline& baseline, BaselineRecords& records, PendingRecord pending,
    const AcceptedDeletions& accepted, FileHashes& hashes, RepositoryHistory& history);

}  // namespace kestravon::mapped_sync::detail
