// One mapped sync run and the state its steps hand each other. Its steps before the plan, and
// the staged case, are in run.cpp; the applied case, from the change review to the new
// baseline, in run_apply.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "file_hashes.h"
#include "kestravon/data_root/project_folder.h"
#include "kestravon/dev_sync/sync.h"
#include "kestravon/mapped_sync/baseline.h"
#include "kestravon/mapped_sync/plan.h"
#include "kestravon/mapped_sync/run.h"
#include "kestravon/support/file_ops.h"
#include "project_git.h"
#include "run_baseline.h"
#include "saved_readme.h"
#include "worktree_undo.h"

namespace kestravon::mapped_sync::detail {

class Run {
  public:
    Run(const std::filesystem::path& data_root, const store::WorkspaceConfig& config,
        const support::SecretBuffer& token, const MappedSyncSettings& settings,
        OneSidedDeletions deletions);
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    [[nodiscard]] MappedSyncResultOf<MappedSyncResult> execute();

  private:
    // The run's steps, from the baseline's load to the result.
    [[nodiscard]] MappedSyncResultOf<MappedSyncResult> plan_and_carry_out();
    // The project's folders made ready, and what crashed runs left in them cleared away.
    [[nodiscard]] MappedSyncResultOf<void> prepare_folders() const;
    // The first Git run, with the readme the user saved kept out of its way.
    [[nodiscard]] MappedSyncResultOf<dev_sync::DevelopmentSyncResult> first_git_run();

    [[nodiscard]] MappedSyncResultOf<MappedSyncResult> stage(
        const ReconcileActions& actions, const dev_sync::DevelopmentSyncResult& git,
        std::uint64_t uploaded_before) const;
    [[nodiscard]] MappedSyncResultOf<MappedSyncResult> apply(const ReconcileActions& actions,
                                                             const Baseline& baseline,
                                                             dev_sync::DevelopmentSyncResult git,
                                                             std::uint64_t uploaded_before);

    // The last Git run, committing and pushing the run's copies when it made any (`up`); `git`
    // becomes its result. Fails with RemoteChanged when it did not deliver the run's snapshot.
    [[nodiscard]] MappedSyncResultOf<void> last_git_run(
        const dev_sync::WorkspaceLock& held,
        const std::optional<change_review::ChangeReview>& review, std::uint64_t up,
        WorktreeUndo& worktree_steps, dev_sync::DevelopmentSyncResult& git);
    // Takes this run's copies back out of the worktree after a failed last Git run that made no
    // commit of them.
    void take_back_copies(const MappedSyncError& failure, WorktreeUndo& worktree_steps) const;
    // Whether the worktree's HEAD is still the commit the plan was made against.
    [[nodiscard]] MappedSyncResultOf<bool> head_as_planned() const;

    const store::WorkspaceConfig& config_;
    const MappedSyncSettings& settings_;
    OneSidedDeletions deletions_;
    AcceptedDeletions accepted_;  // empty in an ordinary run
    data_root::ProjectFolder folder_;
    std::filesystem::path worktree_;
    std::filesystem::path incoming_;
    std::filesystem::path scratch_;
    support::FileOps& ops_;
    std::chrono::system_clock::time_point started_;
    ProjectGit git_;
    BaselineRecords records_;
    // The baseline as this run read it.
    StoredBaseline read_baseline_;
    // The last run's hashes and what this run's inventories found.
    FileHashes hashes_;
    // HEAD's commit as the plan's inventories of the worktree found it (nothing: none yet).
    std::optional<std::string> planned_head_;
    // What the plan's inventories of the worktree found, per mapping.
    std::map<std::string, BaselineEntries> planned_worktree_;
    SavedReadme saved_readme_;
    SavedReadmeReturn readme_return_ = SavedReadmeReturn::Nothing;  // from the first Git run
    // 1 when the remote changed the readme the user saved here, which stays kept until the
    // user saves again; reported as a change of both sides.
    std::uint64_t readme_conflicts_ = 0;
};

}  // namespace kestravon::mapped_sync::detail
