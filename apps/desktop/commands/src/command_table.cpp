// The command table: every application command, in the surface's order. A row reads
//   {name, the code it answers when its body ends in an exception,
//    codes_of<the groups of the codes it can answer...>,
//    on_main<body, arguments...> or as_task<body, arguments...>}
// with the groups of failure_codes.h, the arguments as argument_specs.h writes them and the
// bodies of bodies.h.
#include <array>

#include "bodies.h"
#include "failure_codes.h"
#include "kestravon/project_commands/cloud_browsing.h"
#include "kestravon/project_commands/project_documents.h"
#include "kestravon/setup/connection.h"
#include "kestravon/setup/linked_sources.h"
#include "kestravon/setup/project_creation.h"
#include "kestravon/setup/project_list.h"
#include "kestravon/setup/setup_status.h"
#include "kestravon/sync/sync_commands.h"

namespace kestravon::commands::detail {
namespace {

using Workspace = Text<"workspaceId">;
using AnyWorkspace = OptionalText<"workspaceId">;

// Specs are bound by position: cloud_file reads the workspace, path and revision and passes them
// after the surface in that order. Swapping two specs of the same type still compiles and hands
// the body the wrong values, so change a row and its body's parameters together. The size is
// written out: a row too many fails to compile, but a row too few leaves an empty one at the end,
// so adjust 42 with each change. The joined codes of setup_status hold 10 + 15 = 25 entries, with
// credential_storage_unavailable standing twice.
constexpr std::array<Command, 42> kCommands = {{
    {"setup_status", "setup_unavailable", codes_of<kSetupErrors, kAccountErrors>,
     as_task<with_setup<setup::setup_status>>},
    {"begin_github_connection", "setup_unavailable", codes_of<kSetupErrors, kAccountErrors>,
     as_task<with_setup<setup::begin_github_connection>>},
    {"poll_github_connection", "setup_unavailable", codes_of<kSetupErrors, kAccountErrors>,
     as_task<with_setup<setup::poll_github_connection>>},
    {"cancel_github_connection", "setup_unavailable", codes_of<kSetupErrors, kAccountErrors>,
     as_task<with_setup<setup::cancel_github_connection>>},
    {"resume_github_connection", "setup_unavailable", codes_of<kSetupErrors, kAccountErrors>,
     as_task<with_setup<setup::resume_github_connection>>},
    {"retry_github_credential_storage", "setup_unavailable", codes_of<kSetupErrors, kAccountErrors>,
     as_task<with_setup<setup::retry_github_credential_storage>>},
    {"disconnect_github_account", "credential_storage_unavailable",
     codes_of<kSetupErrors, kAccountErrors>, as_task<with_setup<setup::disconnect_github_account>>},
    {"enable_development_credential_mode", "development_credential_mode_unavailable",
     codes_of<kDevelopmentCredentialModeCodes>,
     as_task<with_setup<setup::enable_development_credential_mode>>},
    {"inspect_public_github_repository", "setup_unavailable", codes_of<kPublicRepositoryCodes>,
     as_task<with_setup<setup::inspect_public_github_repository>, Text<"repositoryFullName">>},
    {"choose_sync_folder", "folder_selection_failed",
     codes_of<kSyncFolderChoiceCodes, kFolderChoiceCodes, kSetupErrors>,
     as_task<choose_sync_folder, Text<"mappingKind">>},
    {"complete_workspace_setup", "setup_unavailable",
     codes_of<kWorkspaceSetupCodes, kSetupErrors, kAccountErrors>,
     as_task<complete_workspace_setup, Integer<"repositoryId">, Flag<"localDirectorySync">,
             Flag<"allowExistingSharedFiles">, Flag<"allowExistingKnowledgeFiles">>},
    {"select_project", "setup_unavailable", codes_of<kSetupErrors, kAccountErrors>,
     as_task<with_setup<setup::select_project>, Workspace>},
    {"remove_project", "setup_unavailable", codes_of<kSetupErrors, kAccountErrors>,
     as_task<with_setup<setup::remove_project>, Workspace>},
    {"rename_project", "setup_unavailable", codes_of<kRenameCodes, kSetupErrors, kAccountErrors>,
     as_task<with_setup<setup::rename_project>, Workspace, Text<"displayName">>},
    {"save_linked_source", "linked_source_unavailable",
     codes_of<kLinkedSourceChangeCodes, kSaveLinkedSourceCodes, kSetupErrors, kAccountErrors>,
     as_task<save_linked_source, AnyWorkspace, OptionalText<"sourceId">, Text<"kind">, Text<"name">,
             OptionalText<"url">, OptionalText<"localRoot">, OptionalText<"role">>},
    {"remove_linked_source", "linked_source_unavailable",
     codes_of<kLinkedSourceChangeCodes, kRemoveLinkedSourceCodes, kSetupErrors, kAccountErrors>,
     as_task<with_setup<setup::remove_linked_source>, AnyWorkspace, Text<"sourceId">>},
    {"reconnect_configured_mapping", "mapping_reconnect_unavailable",
     codes_of<kReconnectCodes, kSetupErrors, kAccountErrors>,
     as_task<reconnect_configured_mapping, AnyWorkspace, Text<"mappingId">>},
    {"rebind_existing_project", "setup_unavailable",
     codes_of<kRebindCodes, kSetupErrors, kAccountErrors>,
     as_task<rebind_existing_project, Workspace>},
    {"upgrade_repository_layout", "layout_upgrade_unavailable",
     codes_of<kLayoutUpgradeErrors, kSetupErrors, kAccountErrors>,
     as_task<upgrade_repository_layout, Workspace>},
    {"development_sync_now", "development_sync_unavailable", codes_of<kDevelopmentSyncNowCodes>,
     as_task<with_setup<setup::development_sync_now>, AnyWorkspace>},
    {"open_configured_repository", "configured_repository_open_failed",
     codes_of<kOpenRepositoryCodes, kSetupErrors, kAccountErrors>,
     on_main<open_configured_repository, AnyWorkspace>},
    {"open_configured_mapping", "configured_mapping_open_failed",
     codes_of<kOpenMappingCodes, kSetupErrors, kAccountErrors>,
     on_main<open_configured_mapping, AnyWorkspace, Text<"mappingId">>},
    {"open_linked_source", "linked_source_open_failed",
     codes_of<kOpenLinkedSourceCodes, kSetupErrors, kAccountErrors>,
     on_main<open_linked_source, AnyWorkspace, Text<"sourceId">>},
    {"choose_linked_source_folder", "folder_selection_failed", codes_of<kFolderChoiceCodes>,
     on_main<choose_linked_source_folder>},
    {"open_staged_incoming", "incoming_open_failed",
     codes_of<kOpenIncomingCodes, kSetupErrors, kAccountErrors>,
     on_main<open_staged_incoming, Workspace>},
    {"daemon_status", "sync_unavailable", codes_of<kSyncStateErrors>,
     as_task<with_sync<sync::daemon_status>>},
    {"daemon_activity", "sync_unavailable", codes_of<kSyncStateErrors>,
     as_task<with_sync<sync::daemon_activity>>},
    {"daemon_sync_now", "sync_failed",
     codes_of<kSyncNowCodes, kStagedWaitCodes, kSyncCycleCodes, kMappedSyncErrors,
              kDevelopmentSyncErrors, kSetupErrors, kAccountErrors>,
     as_task<with_shared_sync<sync::daemon_sync_now>, Workspace>},
    {"resolve_detected_changes", "sync_failed",
     codes_of<kResolveCodes, kSyncCycleCodes, kMappedSyncErrors, kDevelopmentSyncErrors,
              kSetupErrors, kAccountErrors>,
     as_task<with_shared_sync<sync::resolve_detected_changes>, Workspace>},
    {"enable_automatic_sync", "sync_failed",
     codes_of<kSyncStateErrors, kSyncPreferenceCodes, kStagedWaitCodes, kSyncCycleCodes,
              kMappedSyncErrors, kDevelopmentSyncErrors, kSetupErrors, kAccountErrors>,
     as_task<with_shared_sync<sync::enable_automatic_sync>>},
    {"disable_automatic_sync", "sync_unavailable", codes_of<kSyncPreferenceCodes, kSyncStateErrors>,
     as_task<with_sync<sync::disable_automatic_sync>>},
    {"cloud_tree", "cloud_unavailable", codes_of<kCloudErrors, kSetupErrors, kAccountErrors>,
     as_task<with_setup<project_commands::cloud_tree>, AnyWorkspace>},
    {"cloud_file", "cloud_unavailable", codes_of<kCloudErrors, kSetupErrors, kAccountErrors>,
     as_task<with_setup<project_commands::cloud_file>, AnyWorkspace, Text<"path">,
             Text<"revision">>},
    {"save_project_readme", "project_document_unavailable",
     codes_of<kProjectDocumentErrors, kSetupErrors, kAccountErrors>,
     as_task<with_setup<project_commands::save_project_readme>, AnyWorkspace, Text<"contents">>},
    {"project_documents", "project_document_unavailable",
     codes_of<kProjectDocumentErrors, kSetupErrors, kAccountErrors>,
     on_main<project_documents, AnyWorkspace>},
    {"open_cloud_file", "cloud_file_open_failed",
     codes_of<kOpenCloudFileCodes, kCloudErrors, kSetupErrors, kAccountErrors>,
     on_main<open_cloud_file, AnyWorkspace, Text<"path">, Text<"revision">>},
    {"open_local_cloud_file", "cloud_local_file_open_failed",
     codes_of<kOpenLocalCloudFileCodes, kSetupErrors, kAccountErrors>,
     on_main<open_local_cloud_file, AnyWorkspace, Text<"path">>},
    {"reveal_sync_issue_file", "sync_unavailable", codes_of<kRevealIssueFileCodes>,
     on_main<reveal_sync_issue_file, Workspace>},
    {"set_tray_status", "tray_unavailable", codes_of<kTrayCodes>,
     on_main<set_tray_status, Text<"label">>},
    {"update_status", "update_check_unavailable", codes_of<kUpdateFailures>,
     as_task<update_status>},
    {"install_available_update", "update_install_failed", codes_of<kUpdateFailures>,
     as_task<install_available_update>},
    {"automatic_sync_preference", "sync_preference_unavailable", codes_of<kSyncPreferenceCodes>,
     on_main<automatic_sync_preference>},
}};

}  // namespace

// The span views a constant array with static storage, so it and pointers to its rows stay valid
// for the whole run, and any thread may read them without locking.
std::span<const Command> commands() {
    return kCommands;
}

}  // namespace kestravon::commands::detail
