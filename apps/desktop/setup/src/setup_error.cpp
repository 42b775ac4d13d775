/*
 * Turns setup failures into text codes and maps project registry failures onto setup error kinds.
 * A registry error passes through project_registry_error first, and code() then yields the text
 * for the resulting kind.
 */
#include "kestravon/setup/setup_error.h"

namespace kestravon::setup {

std::string_view SetupError::code() const {
    switch (kind_) {
        case Kind::Unavailable:
            return "setup_unavailable";
        case Kind::GitHubNotConfigured:
            return "github_not_configured";
        case Kind::WorkspaceNotConfigured:
            return "workspace_not_configured";
        case Kind::RepositoryAlreadyConfigured:
            return "repository_already_configured";
        case Kind::FolderMappingOverlapsProject:
            return "folder_mapping_overlaps_project";
        case Kind::ProjectLimitReached:
            return "project_limit_reached";
        case Kind::SyncInProgress:
            return "sync_in_progress";
        case Kind::CredentialStorageUnavailable:
            return "credential_storage_unavailable";
        case Kind::Account:
            // The one kind whose text is not fixed here: it comes from the account error held in
            // account_.
            return account_.code();
        case Kind::MappingReconnectFailed:
            return "mapping_reconnect_failed";
        case Kind::RebindStateUnavailable:
            return "rebind_state_unavailable";
    }
    // The switch has no default and every case returns, so this is reached only if kind_ holds a
    // value without a case; it then reads like Unavailable.
    return "setup_unavailable";
}

SetupError project_registry_error(const store::ProjectRegistryError& error) {
    using store::ProjectRegistryErrorKind;
    switch (error.kind) {
        case ProjectRegistryErrorKind::WorkspaceNotFound:
            return SetupError::Kind::WorkspaceNotConfigured;
        case ProjectRegistryErrorKind::RepositoryAlreadyConfigured:
            return SetupError::Kind::RepositoryAlreadyConfigured;
        case ProjectRegistryErrorKind::FolderMappingOverlapsProject:
            return SetupError::Kind::FolderMappingOverlapsProject;
        case ProjectRegistryErrorKind::ProjectLimitReached:
            return SetupError::Kind::ProjectLimitReached;
        // These four kinds have no setup code of their own and all leave as Unavailable, so the
        // caller cannot tell them apart.
        case ProjectRegistryErrorKind::InvalidRegistry:
        case ProjectRegistryErrorKind::UnsafeFile:
        case ProjectRegistryErrorKind::Workspace:
        case ProjectRegistryErrorKind::Io:
            break;
    }
    return SetupError::Kind::Unavailable;
}

}  // namespace kestravon::setup
