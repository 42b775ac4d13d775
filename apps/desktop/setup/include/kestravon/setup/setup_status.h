// The setup status view: whether a project is configured and everything the interface shows of
// the active one, with the list of all projects, the credential mode and whether this Mac is
// signed out of GitHub.
//
// The view's JSON always holds all fifteen keys in one order, absent values as null. Paths
// are shown as text with bytes that are not UTF-8 replaced by U+FFFD; a mapping's reconnect
// address is not part of the view. Building a view from records never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/command_result/command_result.h"
#include "kestravon/setup/setup_runtime.h"
#include "kestravon/store/workspace_config.h"
#include "kestravon/support/asio.h"
#include "kestravon/support/json.h"

namespace kestravon::setup {

// The name under which a project whose record cannot be read is listed.
inline constexpr std::string_view kUnreadableProjectName = "项目配置无法读取";

// {"workspaceId", "displayName", "repositoryFullName"}
struct ProjectSummaryView {
    std::string workspace_id;
    std::string display_name;
    std::string repository_full_name;

    [[nodiscard]] static ProjectSummaryView of(const store::WorkspaceConfig& config);
    // A listed project whose record cannot be read: its identifier, the fixed name above and
    // an empty repository name.
    [[nodiscard]] static ProjectSummaryView unreadable(std::string workspace_id);
    [[nodiscard]] support::json::Value to_json() const;
};

// {"id", "kind", "localRoot", "remotePrefix"}
struct SetupMappingView {
    std::string id;
    std::string kind;
    std::string local_root;
    std::string remote_prefix;

    [[nodiscard]] static SetupMappingView of(const store::WorkspaceMapping& mapping);
    [[nodiscard]] support::json::Value to_json() const;
};

// {"id", "kind", "name", "url", "localRoot", "role"}
struct LinkedSourceView {
    std::string id;
    std::string kind;
    std::string name;
    std::optional<std::string> url;
    std::optional<std::string> local_root;
    std::optional<std::string> role;

    [[nodiscard]] static LinkedSourceView of(const store::LinkedSource& source);
    [[nodiscard]] support::json::Value to_json() const;
};

inline constexpr const char* kSystemSecureStorage = "system_secure_storage";
inline constexpr const char* kDevelopmentMemory = "development_memory";

struct SetupStatusView {
    bool configured = false;
    std::optional<std::string> workspace_id;
    std::optional<std::string> github_login;
    std::optional<std::int64_t> repository_id;
    std::optional<std::int64_t> installation_id;
    std::optional<std::string> repository_full_name;
    std::string sync_mode = "remote_only";
    std::optional<std::string> local_root;  // only for a project with local folders
    std::vector<SetupMappingView> mappings;
    std::vector<LinkedSourceView> linked_sources;
    std::vector<ProjectSummaryView> projects;
    bool development_credential_mode_available = false;
    bool development_sync_available = false;
    std::string credential_mode = kSystemSecureStorage;
    // The keychain is known to hold no GitHub credential (a sign-out, or none since); false
    // while that is not known, such as with a keychain that is locked.
    bool github_signed_out = false;
    // What a load put back in place of a damaged project list since the last answer that told
    // it; only the command's own answer takes it.
    std::optional<store::RegistryRestoration> restored_project_list;

    // No active project.
    [[nodiscard]] static SetupStatusView unconfigured(bool available, std::string credential_mode);
    // The view of `config` as the active project. Takes no lock and touches no file.
    [[nodiscard]] static SetupStatusView configured_view(const store::WorkspaceConfig& config,
                                                         std::vector<ProjectSummaryView> projects,
                                                         bool available,
                                                         std::string credential_mode);
    // The view of an active project whose record cannot be read: configured, its identifier,
    // "local_directories" (the sync status shows its failure), nothing else of the project.
    [[nodiscard]] static SetupStatusView unreadable_view(std::string workspace_id,
                                                         std::vector<ProjectSummaryView> projects,
                                                         bool available,
                                                         std::string credential_mode);
    [[nodiscard]] support::json::Value to_json() const;
};

// The view from the project list under the data root. A project whose record cannot be read
// is listed as unreadable (and shown so when it is the active one); every other failure (a list
// that cannot be read) is Unavailable. Whether this Mac is signed out is what the connector last
// learned of the keychain; the view reads no keychain item. Writes nothing of its own.
[[nodiscard]] SetupResult<SetupStatusView> setup_status_for_runtime(SetupRuntime& runtime);

// The command "setup_status": the view, or "setup_unavailable". Reads the keychain item once
// while the connector has not learned whether it is there. Takes neither the sync gate nor the
// selection. The answer also tells, once, what a load restored in place of a damaged project
// list ("restoredProjectList": its "source", "backup" or "project_folders", and the number of
// "projects"; absent otherwise).
[[nodiscard]] asio::awaitable<command_result::CommandResult> setup_status(SetupRuntime& runtime);

}  // namespace kestravon::setup
