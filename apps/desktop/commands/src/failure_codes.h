// The failure codes the commands answer, in groups named for where they come from: the code
// table of a module's error type, or the codes a module's command bodies answer by themselves.
// A row of the command table names the groups of the error types and bodies its command reaches
// with codes_of<...>; the page's generated command surface (written by
// apps/desktop/ui/scripts/generate-from-backend.mjs) reads these groups and the rows, so a
// command's codes are written here and nowhere else. Each group of an error type is checked
// against that type's own code() over every value it can hold (tests/failure_codes_test.cpp).
// The bodies' own groups are checked where real answers are seen: a failure the dispatcher's
// tests or the page's journeys meet that its command's row does not list fails them.
//
// Every group is written `inline constexpr auto kName = std::to_array<std::string_view>({...});`
// with plain string literals: the generator reads exactly that form and stops on another.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace kestravon::commands::detail {

// --- The module error types' code tables.

// setup::SetupError, every kind but Account (which reports the account error's code).
inline constexpr auto kSetupErrors = std::to_array<std::string_view>({
    "setup_unavailable",
    "github_not_configured",
    "workspace_not_configured",
    "repository_already_configured",
    "folder_mapping_overlaps_project",
    "project_limit_reached",
    "sync_in_progress",
    "credential_storage_unavailable",
    "mapping_reconnect_failed",
    "rebind_state_unavailable",
});

// github_account::GitHubAccountError, which a SetupError of kind Account carries.
inline constexpr auto kAccountErrors = std::to_array<std::string_view>({
    "github_connection_failed",
    "github_provider_unavailable",
    "github_provider_rejected",
    "github_account_too_large",
    "github_connection_not_started",
    "github_authorization_expired",
    "github_authorization_denied",
    "credential_storage_unavailable",
    "credential_storage_authentication_failed",
    "credential_storage_entitlement_missing",
    "credential_storage_interaction_required",
    "credential_storage_user_cancelled",
    "credential_storage_retry_available",
    "credential_storage_retry_expired",
    "credential_storage_retry_missing",
});

// sync::SyncStateError.
inline constexpr auto kSyncStateErrors = std::to_array<std::string_view>({
    "sync_unavailable",
    "sync_configuration_invalid",
});

// dev_sync::DevelopmentSyncError, the Git engine's failures, which a MappedSyncError::Git
// carries.
inline constexpr auto kDevelopmentSyncErrors = std::to_array<std::string_view>({
    "sync_git_unavailable",
    "sync_repository_unsupported",
    "sync_workspace_state_unsafe",
    "sync_in_progress",
    "sync_unsafe_file",
    "sync_portable_path_unsupported",
    "sync_file_too_large",
    "sync_lfs_unavailable",
    "sync_deletion_unsupported",
    "sync_initial_divergence",
    "sync_reauthorization_required",
    "sync_network_unavailable",
    "sync_timed_out",
    "sync_remote_changed",
    "sync_credential_transport_failed",
    "sync_remote_response_invalid",
    "sync_git_transport_failed",
    "sync_git_internal_failed",
    "sync_io_failed",
});

// mapped_sync::MappedSyncError, every alternative but Git.
inline constexpr auto kMappedSyncErrors = std::to_array<std::string_view>({
    "sync_shared_files_unavailable",
    "sync_knowledge_base_unavailable",
    "sync_code_context_unavailable",
    "sync_workspace_state_unsafe",
    "sync_unsafe_file",
    "sync_file_too_large",
    "sync_portable_path_unsupported",
    "sync_baseline_corrupt",
    "sync_io_failed",
});

// github_cloud::GitHubCloudError.
inline constexpr auto kCloudErrors = std::to_array<std::string_view>({
    "cloud_invalid_response",
    "cloud_path_invalid",
    "cloud_reauthorization_required",
    "cloud_file_not_found",
    "cloud_unavailable",
    "cloud_tree_too_large",
    "cloud_preview_too_large",
});

// project_docs::ProjectDocumentError.
inline constexpr auto kProjectDocumentErrors = std::to_array<std::string_view>({
    "project_document_unavailable",
    "project_document_unsafe",
    "project_document_invalid",
    "project_document_empty",
});

// setup::LayoutUpgradeError.
inline constexpr auto kLayoutUpgradeErrors = std::to_array<std::string_view>({
    "layout_upgrade_ambiguous",
    "layout_upgrade_unavailable",
    "layout_upgrade_failed",
    "layout_upgrade_remote_changed",
    "layout_upgrade_configuration_failed",
    "reauthorization_required",
    "network_unavailable",
});

// update::UpdateFailure.
inline constexpr auto kUpdateFailures = std::to_array<std::string_view>({
    "update_check_unavailable",
    "update_install_failed",
});

// --- The codes bodies answer by themselves, by the module that answers them.

// The sync cycle (sync_cycle.cpp) besides the errors it passes on.
inline constexpr auto kSyncCycleCodes = std::to_array<std::string_view>({
    "sync_in_progress",
    "workspace_not_found",
    "sync_configuration_invalid",
    "sync_not_configured",
    "sync_remote_only",
    "sync_unavailable",
    "sync_failed",
});
// A cycle the page asks for while the project's incoming changes wait for the user.
inline constexpr auto kStagedWaitCodes = std::to_array<std::string_view>({"sync_conflicts_staged"});
inline constexpr auto kSyncNowCodes = std::to_array<std::string_view>({"sync_not_enabled"});
inline constexpr auto kResolveCodes =
    std::to_array<std::string_view>({"sync_both_changed_requires_choice"});
inline constexpr auto kSyncPreferenceCodes =
    std::to_array<std::string_view>({"sync_preference_unavailable"});

// The public repository's look-up (project_creation.cpp).
inline constexpr auto kPublicRepositoryCodes = std::to_array<std::string_view>({
    "setup_unavailable",
    "github_connection_required",
    "public_repository_invalid",
    "public_repository_not_found_or_private",
    "public_repository_unavailable",
});

inline constexpr auto kFolderChoiceCodes = std::to_array<std::string_view>({
    "folder_selection_failed",
    "folder_selection_rejected",
});
inline constexpr auto kSyncFolderChoiceCodes =
    std::to_array<std::string_view>({"mapping_kind_invalid"});

// Setting a project up (project_creation.cpp): the request, the preflight of the repository's
// tree and the folders on both sides.
inline constexpr auto kWorkspaceSetupCodes = std::to_array<std::string_view>({
    "github_connection_required",
    "repository_selection_invalid",
    "public_repository_read_only",
    "shared_folder_selection_required",
    "knowledge_folder_selection_required",
    "existing_files_confirmation_required",
    "folder_selection_rejected",
    "reauthorization_required",
    "network_unavailable",
    "repository_tree_too_large",
    "github_preflight_unavailable",
    "repository_layout_ambiguous",
    "shared_files_both_sides_have_files",
    "knowledge_base_both_sides_have_files",
});

// Binding a listed project to this machine again (project_list.cpp).
inline constexpr auto kRebindCodes = std::to_array<std::string_view>({
    "shared_folder_selection_required",
    "knowledge_folder_selection_required",
    "folder_selection_rejected",
    "join_requires_empty_directories",
});

inline constexpr auto kRenameCodes = std::to_array<std::string_view>({"project_name_invalid"});

// The linked sources (linked_sources.cpp).
inline constexpr auto kSaveLinkedSourceCodes = std::to_array<std::string_view>({
    "linked_source_unavailable",
    "linked_source_invalid",
    "linked_source_kind_invalid",
    "linked_source_folder_invalid",
});
inline constexpr auto kRemoveLinkedSourceCodes = std::to_array<std::string_view>({
    "linked_source_unavailable",
    "linked_source_not_found",
});
inline constexpr auto kOpenLinkedSourceCodes = std::to_array<std::string_view>({
    "linked_source_unavailable",
    "linked_source_not_found",
    "linked_source_open_failed",
});

// A network share mounted again (share_reconnect.cpp).
inline constexpr auto kReconnectCodes = std::to_array<std::string_view>({
    "mapping_reconnect_unavailable",
    "configured_mapping_not_found",
    "mapping_reconnect_target_missing",
});

// The project's places opened (project_places.cpp, opening.cpp).
inline constexpr auto kOpenRepositoryCodes =
    std::to_array<std::string_view>({"configured_repository_open_failed"});
inline constexpr auto kOpenMappingCodes = std::to_array<std::string_view>({
    "configured_mapping_not_found",
    "configured_mapping_unavailable",
    "configured_mapping_open_failed",
});
inline constexpr auto kOpenIncomingCodes = std::to_array<std::string_view>({
    "incoming_unavailable",
    "incoming_open_failed",
});
inline constexpr auto kOpenCloudFileCodes =
    std::to_array<std::string_view>({"cloud_file_open_failed"});
inline constexpr auto kOpenLocalCloudFileCodes = std::to_array<std::string_view>({
    "cloud_path_invalid",
    "configured_mapping_unavailable",
    "cloud_local_file_open_failed",
});
inline constexpr auto kRevealIssueFileCodes = std::to_array<std::string_view>({
    "sync_unavailable",
    "sync_issue_file_unavailable",
    "sync_issue_file_open_failed",
});
inline constexpr auto kTrayCodes = std::to_array<std::string_view>({"tray_unavailable"});

// The two commands this build answers as unavailable.
inline constexpr auto kDevelopmentSyncNowCodes =
    std::to_array<std::string_view>({"development_sync_unavailable"});
inline constexpr auto kDevelopmentCredentialModeCodes =
    std::to_array<std::string_view>({"development_credential_mode_unavailable"});

// The groups joined into one list, a row's codes; a code two groups share stands twice.
template <const auto&... Groups>
inline constexpr auto codes_of = [] {
    std::array<std::string_view, (Groups.size() + ... + 0)> joined{};
    std::size_t at = 0;
    ((std::ranges::copy(Groups, joined.begin() + static_cast<std::ptrdiff_t>(at)),
      at += Groups.size()),
     ...);
    return joined;
}();

}  // namespace kestravon::commands::detail
