#include "kestravon/sync/sync_failure.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace kestravon::sync {

namespace {

constexpr std::array<std::string_view, 6> kTransientCodes = {
    "sync_timed_out",
    "sync_io_failed",
    "sync_remote_changed",
    "sync_network_unavailable",
    "sync_git_transport_failed",
    "sync_remote_response_invalid",
};

constexpr std::array<std::string_view, 25> kPausingCodes = {
    "credential_missing",
    "github_connection_required",
    "sync_failed",
    "sync_unsafe_file",
    "sync_not_configured",
    "sync_file_too_large",
    "sync_lfs_unavailable",
    "sync_git_unavailable",
    "sync_baseline_corrupt",
    "sync_conflicts_staged",
    "sync_initial_divergence",
    "sync_git_internal_failed",
    "sync_deletion_unsupported",
    "sync_configuration_invalid",
    "sync_workspace_state_unsafe",
    "sync_repository_unsupported",
    "sync_reauthorization_required",
    "sync_code_context_unavailable",
    "sync_portable_path_unsupported",
    "sync_credential_transport_failed",
    // The signed-out account and a keyring that needs the user: asking again every pass would
    // only prompt the user again and again.
    "github_connection_failed",
    "credential_storage_interaction_required",
    "credential_storage_user_cancelled",
    "credential_storage_authentication_failed",
    "credential_storage_entitlement_missing",
};

constexpr std::string_view kRepositoryLocation = "GitHub 仓库";

bool pauses_automatic_sync(std::string_view code) {
    return std::ranges::find(kPausingCodes, code) != kPausingCodes.end();
}

// The file a size failure names, or nothing for every other failure.
std::optional<SyncIssueSnapshot> issue_of(const mapped_sync::MappedSyncError& failure) {
    using mapped_sync::MappedSyncError;
    if (const auto* file = failure.get_if<MappedSyncError::FileTooLarge>()) {
        return SyncIssueSnapshot{file->relative_path, file->mapping_id,
                                 std::string(file->location_label), file->size,
                                 file->absolute_path};
    }
    if (const auto* git = failure.get_if<MappedSyncError::Git>()) {
        if (const auto& file = git->error.oversized()) {
            return SyncIssueSnapshot{file->path, std::nullopt, std::string(kRepositoryLocation),
                                     file->size, file->absolute_path};
        }
    }
    return std::nullopt;
}

}  // namespace

bool transient_sync_error(std::string_view code) {
    return std::ranges::find(kTransientCodes, code) != kTransientCodes.end();
}

std::string_view mapped_sync_error_code(mapped_sync::MappedSyncError failure) {
    return failure.code();
}

void record_mapped_sync_issue(SyncEnablement& enablement, std::string_view workspace_id,
                              const mapped_sync::MappedSyncError& failure) {
    std::optional<SyncIssueSnapshot> issue = issue_of(failure);
    auto state = enablement.snapshot.lock();
    if (!state) {
        return;
    }
    auto& projects = (*state)->projects;
    if (auto entry = projects.find(workspace_id); entry != projects.end()) {
        entry->second.issue = std::move(issue);
    }
}

void record_sync_failure(SyncEnablement& enablement, std::optional<std::string_view> workspace_id,
                         std::string_view code) {
    if (code == "sync_in_progress" || !workspace_id) {
        return;
    }
    auto state = enablement.snapshot.lock();
    if (!state) {
        return;
    }
    auto& projects = (*state)->projects;
    if (code == "sync_remote_only") {
        projects.insert_or_assign(
            std::string(*workspace_id),
            ProjectSyncSnapshot{std::nullopt, SyncState::RemoteOnly, std::nullopt, true});
        return;
    }
    apply_sync_failure(projects
                           .try_emplace(std::string(*workspace_id),
                                        ProjectSyncSnapshot{std::nullopt, SyncState::Attention,
                                                            std::nullopt, false})
                           .first->second,
                       code);
}

void apply_sync_failure(ProjectSyncSnapshot& entry, std::string_view code) {
    entry.state = SyncState::Attention;
    if (entry.code == kConflictsStagedCode && code != kConflictsStagedCode) {
        entry.paused = true;
        return;
    }
    entry.code = std::string(code);
    entry.paused = pauses_automatic_sync(code);
}

}  // namespace kestravon::sync
