// The codes the setup commands answer by themselves, beside those of SetupError and the account
// errors it carries. The command table's rows name these groups (apps/desktop/commands), and the
// bodies here answer each code through a ListedCode of its group (command_result.h).
//
// Every group is written `inline constexpr auto kName = std::to_array<std::string_view>({...});`
// with plain string literals: the page's generator reads exactly that form and stops on another.
#pragma once

#include <array>
#include <string_view>

namespace kestravon::setup {

// The public repository's look-up (project_creation.cpp).
inline constexpr auto kPublicRepositoryCodes = std::to_array<std::string_view>({
    "setup_unavailable",
    "github_connection_required",
    "public_repository_invalid",
    "public_repository_not_found_or_private",
    "public_repository_unavailable",
});

// A folder picked for a mapping or a linked source.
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

// The linked sources (linked_sources.cpp). Saving and removing one both load the project and
// save its record.
inline constexpr auto kLinkedSourceChangeCodes = std::to_array<std::string_view>({
    "linked_source_unavailable",
    "linked_source_invalid",
});
inline constexpr auto kSaveLinkedSourceCodes = std::to_array<std::string_view>({
    "linked_source_invalid",
    "linked_source_kind_invalid",
    "linked_source_folder_invalid",
});
inline constexpr auto kRemoveLinkedSourceCodes =
    std::to_array<std::string_view>({"linked_source_not_found"});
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

// The project's places opened (project_places.cpp).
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

// The two commands this build answers as unavailable.
inline constexpr auto kDevelopmentSyncNowCodes =
    std::to_array<std::string_view>({"development_sync_unavailable"});
inline constexpr auto kDevelopmentCredentialModeCodes =
    std::to_array<std::string_view>({"development_credential_mode_unavailable"});

}  // namespace kestravon::setup
