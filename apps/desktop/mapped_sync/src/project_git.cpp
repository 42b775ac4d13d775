// The Git runs of one mapped sync, and the worktree's HEAD.
#include "project_git.h"

#include <iterator>
#include <utility>

#include "kestravon/dev_sync/worktree_head.h"
#include "kestravon/dev_sync/worktree_staging.h"

namespace kestravon::mapped_sync::detail {

namespace fs = std::filesystem;

// Runs the sync engine on one worktree with the same settings for each run and turns its errors
// into mapped sync errors. The constructor points its own copy of the engine settings at the memo
// and credential session held here, which run() and run_held() then share. The config and token
// are kept by reference and must outlive the object. An error from the converted files' record
// goes through record_failure_ to failure(), which both runs use; the lock, index and HEAD calls
// wrap their errors directly.
ProjectGit::ProjectGit(const store::WorkspaceConfig& config, fs::path worktree,
                       const support::SecretBuffer& token, const dev_sync::EngineSettings& engine)
    : config_(config), worktree_(std::move(worktree)), token_(token), engine_(engine) {
    // The settings point into this object's own members, so a copy of the object would still use
    // the first one's; copying has to stay deleted.
    engine_.inspection_memo = &memo_;
    engine_.credential_session = &credentials_;
}

// Has to be called before the run it should cover, since the hook is part of the settings handed
// to the engine. The hook captures this object and calls the stored record.
void ProjectGit::record_converted_with(ConvertedRecord record) {
    converted_record_ = std::move(record);
    engine_.checkout_again = [this](dev_sync::CheckoutAgainStage stage,
                                    std::span<const dev_sync::WorktreeFileDigest> files) {
        auto recorded = converted_record_(stage, files);
        if (!recorded) {
            // The hook answers the engine with only true or false, so the error itself is kept
            // here for failure() to return.
            record_failure_ = recorded.error();
        }
        return recorded.has_value();
    };
}

MappedSyncError ProjectGit::failure(const dev_sync::DevelopmentSyncError& error) const {
    if (record_failure_) {
        // Taking the error out also clears it, so a later run that fails for another reason
        // reports its own error.
        return *std::exchange(record_failure_, std::nullopt);
    }
    return MappedSyncError::Git{error};
}

MappedSyncResultOf<dev_sync::DevelopmentSyncResult> ProjectGit::run() const {
    // With no message given, the engine commits with its own.
    auto result = dev_sync::sync_workspace_at_with_commit_message(config_, worktree_, token_,
                                                                  std::nullopt, engine_);
    if (!result) {
        return std::unexpected(failure(result.error()));
    }
    return std::move(*result);
}

MappedSyncResultOf<dev_sync::DevelopmentSyncResult> ProjectGit::run_held(
    const dev_sync::WorkspaceLock& held, const std::optional<std::string>& message) const {
    auto result = dev_sync::sync_workspace_at_with_commit_message_held(held, config_, worktree_,
                                                                       token_, message, engine_);
    if (!result) {
        return std::unexpected(failure(result.error()));
    }
    return std::move(*result);
}

MappedSyncResultOf<dev_sync::WorkspaceLock> ProjectGit::lock() const {
    auto acquired = dev_sync::WorkspaceLock::acquire(worktree_);
    if (!acquired) {
        return std::unexpected(MappedSyncError(MappedSyncError::Git{acquired.error()}));
    }
    return std::move(*acquired);
}

MappedSyncResultOf<std::set<std::string>> ProjectGit::unstaged() const {
    auto paths = dev_sync::worktree_paths_to_stage(worktree_, engine_.programs);
    if (!paths) {
        return std::unexpected(MappedSyncError(MappedSyncError::Git{paths.error()}));
    }
    // The set puts the paths in order and drops duplicates.
    return std::set<std::string>(std::make_move_iterator(paths->begin()),
                                 std::make_move_iterator(paths->end()));
}

MappedSyncResultOf<void> ProjectGit::restore_index_entries(
    const std::vector<std::string>& paths) const {
    if (auto restored = dev_sync::restore_index_entries(worktree_, engine_.programs, paths);
        !restored) {
        return std::unexpected(MappedSyncError(MappedSyncError::Git{restored.error()}));
    }
    return {};
}

MappedSyncResultOf<std::optional<std::string>> ProjectGit::head() const {
    auto head = dev_sync::worktree_head(worktree_, engine_.programs);
    if (!head) {
        return std::unexpected(MappedSyncError(MappedSyncError::Git{head.error()}));
    }
    // A worktree without a commit is a success holding nothing, distinct from the error returned
    // above.
    return std::move(*head);
}

// Returns the bare unexpected value, so a function with any MappedSyncResultOf type can return it
// directly.
std::unexpected<MappedSyncError> remote_changed() {
    return std::unexpected(MappedSyncError(MappedSyncError::Git{
        dev_sync::DevelopmentSyncError(dev_sync::DevelopmentSyncErrorKind::RemoteChanged)}));
}

}  // namespace kestravon::mapped_sync::detail
