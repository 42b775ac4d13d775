// The failure codes the commands answer, in groups named for where they come from: the code
// table of a module's error type (here), or the codes a module's command bodies answer by
// themselves (that module's command_codes.h, included below). A row of the command table names
// the groups of the error types and bodies its command reaches with codes_of<...>; the page's
// generated command surface (written by apps/desktop/ui/scripts/generate-from-backend.mjs) reads
// these groups, the module headers this one includes and the rows, so a command's codes are
// written once. Each group of an error type is checked against that type's own code() over
// every value it can hold (tests/failure_codes_test.cpp); a body answers a code of its own only
// as a ListedCode of its group, which the compiler checks. That a row names every group its
// body reaches is checked where real answers are seen: a failure the dispatcher's tests or the
// page's journeys meet that its command's row does not list fails them.
//
// Every group is written `inline constexpr auto kName = std::to_array<std::string_view>({...});`
// with plain string literals: the generator reads exactly that form and stops on another.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "kestravon/project_commands/command_codes.h"
#include "kestravon/setup/command_codes.h"
#include "kestravon/sync/command_codes.h"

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
    "sync_push_refused",
    "sync_repository_read_only",
    "sync_repository_unavailable",
    "sync_too_many_files",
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
    "sync_too_many_files",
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
    "cloud_network_too_slow",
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
    "sync_repository_unavailable",
});

// update::UpdateFailure.
inline constexpr auto kUpdateFailures = std::to_array<std::string_view>({
    "update_check_unavailable",
    "update_install_failed",
});

// --- The codes bodies answer by themselves: the groups of each module's command_codes.h.

using project_commands::kOpenCloudFileCodes;
using project_commands::kOpenLocalCloudFileCodes;
using project_commands::kRevealIssueFileCodes;
using project_commands::kTrayCodes;
using setup::kDevelopmentCredentialModeCodes;
using setup::kDevelopmentSyncNowCodes;
using setup::kFolderChoiceCodes;
using setup::kLinkedSourceChangeCodes;
using setup::kOpenIncomingCodes;
using setup::kOpenLinkedSourceCodes;
using setup::kOpenMappingCodes;
using setup::kOpenRepositoryCodes;
using setup::kPublicRepositoryCodes;
using setup::kRebindCodes;
using setup::kReconnectCodes;
using setup::kRemoveLinkedSourceCodes;
using setup::kRenameCodes;
using setup::kSaveLinkedSourceCodes;
using setup::kSyncFolderChoiceCodes;
using setup::kWorkspaceSetupCodes;
using sync::kResolveCodes;
using sync::kStagedWaitCodes;
using sync::kSyncCycleCodes;
using sync::kSyncNowCodes;
using sync::kSyncPreferenceCodes;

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
