// The error of the setup operations and its command code.
//
// Most kinds stand for one code; Account carries the GitHub account error, whose own code is
// reported. Registry failures map by project_registry_error(): the four that callers tell
// apart keep a code of their own, every other one is Unavailable ("setup_unavailable"), as is
// any internal failure without a code of its own (a poisoned lock).
#pragma once

#include <cstdint>
#include <string_view>

#include "kestravon/github_account/account_error.h"
#include "kestravon/store/project_registry.h"

namespace kestravon::setup {

class SetupError {
  public:
    enum class Kind : std::uint8_t {
        Unavailable,                   // "setup_unavailable"
        GitHubNotConfigured,           // "github_not_configured"
        WorkspaceNotConfigured,        // "workspace_not_configured"
        RepositoryAlreadyConfigured,   // "repository_already_configured"
        FolderMappingOverlapsProject,  // "folder_mapping_overlaps_project"
        ProjectLimitReached,           // "project_limit_reached"
        SyncInProgress,                // "sync_in_progress"
        CredentialStorageUnavailable,  // "credential_storage_unavailable"
        Account,                       // the account error's own code
        MappingReconnectFailed,        // "mapping_reconnect_failed"
        RebindStateUnavailable,        // "rebind_state_unavailable"
    };

    constexpr SetupError(Kind kind) : kind_(kind) {}                  // NOLINT: a kind is an error
    constexpr SetupError(github_account::GitHubAccountError account)  // NOLINT: so is this
        : kind_(Kind::Account), account_(account) {}

    [[nodiscard]] constexpr Kind kind() const { return kind_; }
    // Meaningful for Kind::Account only.
    [[nodiscard]] constexpr github_account::GitHubAccountError account() const { return account_; }
    [[nodiscard]] std::string_view code() const;

    friend constexpr bool operator==(const SetupError&, const SetupError&) = default;

  private:
    Kind kind_;
    github_account::GitHubAccountError account_{
        github_account::GitHubAccountError::Kind::EndpointInvalid};
};

// Not found: WorkspaceNotConfigured; repository already configured, folder overlap and project
// limit their own kinds; every other failure Unavailable.
[[nodiscard]] SetupError project_registry_error(const store::ProjectRegistryError& error);
[[nodiscard]] inline std::string_view project_registry_error_code(
    const store::ProjectRegistryError& error) {
    return project_registry_error(error).code();
}

}  // namespace kestravon::setup
