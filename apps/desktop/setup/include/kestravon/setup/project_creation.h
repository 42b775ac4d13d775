// The commands that turn the user's setup choices into a new project: choosing the two local
// folders, adding a public repository by name, and completing the setup.
//
// choose_sync_folder and inspect_public_github_repository change only the selection under
// setup and never take the sync gate. complete_workspace_setup holds the gate from its first
// step to its answer, the GitHub requests included, and changes only the project list and the
// new record; the selection is left as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestravon/command_result/command_result.h"
#include "kestravon/github_cloud/records.h"
#include "kestravon/platform/facilities.h"
#include "kestravon/platform/network_shares.h"
#include "kestravon/setup/remote_mapping_presence.h"
#include "kestravon/setup/setup_runtime.h"
#include "kestravon/store/workspace_config.h"
#include "kestravon/support/asio.h"

namespace kestravon::setup {

// The two mappings "project-files" and "project-knowledge" over the chosen folders, with the
// directories the repository uses (the current names when it has neither) and each folder's
// share address. Unavailable when a mapping is refused.
[[nodiscard]] SetupResult<std::vector<store::WorkspaceMapping>> mapped_project_folders(
    const store::FolderCandidate& shared_files, const store::FolderCandidate& knowledge,
    const RemoteMappingPresence& presence, const platform::MountTable& mounts);

// A folder picker awaited from a task: the dialog is shown where it must be (the main thread)
// while the task is suspended, so no executor thread waits for the user.
class SuspendingFolderPicker {
  public:
    virtual ~SuspendingFolderPicker() = default;
    // The chosen folder, or nothing when the user cancelled.
    [[nodiscard]] virtual asio::awaitable<
        platform::PlatformResult<std::optional<std::filesystem::path>>>
    pick_folder(std::optional<std::string> title) = 0;
};

// "choose_sync_folder": the picked and checked folder, kept in the selection as the choice of
// its kind; null when the user cancels.
[[nodiscard]] asio::awaitable<command_result::CommandResult> choose_sync_folder(
    SetupRuntime& runtime, SuspendingFolderPicker& picker, std::string mapping_kind);

// "inspect_public_github_repository": the public repository, looked up without credentials
// and added to the selection's repositories with installation id 0.
[[nodiscard]] asio::awaitable<command_result::CommandResult> inspect_public_github_repository(
    SetupRuntime& runtime, std::string repository_full_name);

struct WorkspaceSetupRequest {
    std::int64_t repository_id = 0;
    bool local_directory_sync = false;
    bool allow_existing_shared_files = false;
    bool allow_existing_knowledge_files = false;
};

// "complete_workspace_setup": the new project's status view.
[[nodiscard]] asio::awaitable<command_result::CommandResult> complete_workspace_setup(
    SetupRuntime& runtime, const platform::MountTable& mounts, WorkspaceSetupRequest request);

}  // namespace kestravon::setup
