// The Git runs of one mapped sync and the worktree's HEAD between them. The runs before the
// plan take and release the worktree's lock by themselves; the last one runs under the lock the
// applied case holds. All of them share one inspection memo, so a later run reads again only
// the files that changed since the one before, and one credential cache, started by the first
// and torn down with this object.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kestravon/dev_sync/credential_cache.h"
#include "kestravon/dev_sync/engine_settings.h"
#include "kestravon/dev_sync/sync.h"
#include "kestravon/dev_sync/worktree_inspection.h"
#include "kestravon/mapped_sync/errors.h"
#include "kestravon/store/workspace_config.h"
#include "kestravon/support/secret.h"

namespace kestravon::mapped_sync::detail {

class ProjectGit {
  public:
    ProjectGit(const store::WorkspaceConfig& config, std::filesystem::path worktree,
               const support::SecretBuffer& token, const dev_sync::EngineSettings& engine);
    ProjectGit(const ProjectGit&) = delete;
    ProjectGit& operator=(const ProjectGit&) = delete;

    // A run that brings the worktree in step with the repository, committing with the Git
    // engine's own message.
    [[nodiscard]] MappedSyncResultOf<dev_sync::DevelopmentSyncResult> run() const;
    // The last run, under the lock the caller holds, committing with `message` when given.
    [[nodiscard]] MappedSyncResultOf<dev_sync::DevelopmentSyncResult> run_held(
        const dev_sync::WorkspaceLock& held, const std::optional<std::string>& message) const;

    // Who keeps the record of an older worktree's converted files: told before and after the
    // engine writes them again, its failure ends that Git run with its own error.
    using ConvertedRecord = std::function<MappedSyncResultOf<void>(
        dev_sync::CheckoutAgainStage, std::span<const dev_sync::WorktreeFileDigest>)>;
    void record_converted_with(ConvertedRecord record);

    // What the runs' inspections of the worktree know of its files, shared by all of them.
    [[nodiscard]] dev_sync::InspectionMemo& inspection_memo() { return memo_; }

    [[nodiscard]] MappedSyncResultOf<dev_sync::WorkspaceLock> lock() const;
    // The worktree's paths (relative, "/"-separated) that the index does not hold as they now
    // are.
    [[nodiscard]] MappedSyncResultOf<std::set<std::string>> unstaged() const;
    // The index entries of `paths` (as unstaged() names them) put back as HEAD holds them.
    [[nodiscard]] MappedSyncResultOf<void> restore_index_entries(
        const std::vector<std::string>& paths) const;
    // HEAD's commit (nothing: none yet).
    [[nodiscard]] MappedSyncResultOf<std::optional<std::string>> head() const;

  private:
    // A failed run's error, or the converted files' record's when that ended it.
    [[nodiscard]] MappedSyncError failure(const dev_sync::DevelopmentSyncError& error) const;

    const store::WorkspaceConfig& config_;
    std::filesystem::path worktree_;
    const support::SecretBuffer& token_;
    dev_sync::InspectionMemo memo_;
    dev_sync::CredentialSession credentials_;
    dev_sync::EngineSettings engine_;  // pointing at memo_ and credentials_
    ConvertedRecord converted_record_;
    mutable std::optional<MappedSyncError> record_failure_;
};

// The Git engine's RemoteChanged: the remote or the worktree moved under the run, and the next
// run plans again.
[[nodiscard]] std::unexpected<MappedSyncError> remote_changed();

}  // namespace kestravon::mapped_sync::detail
