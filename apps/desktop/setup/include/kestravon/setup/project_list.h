// The project-list commands: choose the active project, rename one, take one off the list,
// point one at two new empty folders (a rebind), and the two development commands that this
// build refuses.
//
// The four working commands try the sync gate (SyncInProgress at once when it is held), change
// the list or one record through the project store and answer the fresh status view, built
// before the gate is released. Nothing is ever deleted from disk.
//
// A rebind sets the project's synchronisation state aside before the rebound record is saved:
// the baseline files (the last one, the one before it, and the records of unconfirmed pushes
// and of received files) and the staged incoming batches move into recovery/, so that the new,
// empty folders are not read as the deletion of every file and the rebound project downloads.
// When the save fails they are moved back.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestravon/command_result/command_result.h"
#include "kestravon/platform/network_shares.h"
#include "kestravon/setup/setup_runtime.h"
#include "kestravon/store/workspace_config.h"
#include "kestravon/support/asio.h"
#include "kestravon/support/clock.h"

namespace kestravon::setup {

// "select_project"
[[nodiscard]] asio::awaitable<command_result::CommandResult> select_project(
    SetupRuntime& runtime, std::string workspace_id);
// "remove_project": unlisted only; the first remaining project becomes active if it was.
[[nodiscard]] asio::awaitable<command_result::CommandResult> remove_project(
    SetupRuntime& runtime, std::string workspace_id);
// "rename_project": the trimmed name, 1 to 60 characters without control characters.
[[nodiscard]] asio::awaitable<command_result::CommandResult> rename_project(
    SetupRuntime& runtime, std::string workspace_id, std::string display_name);
// "rebind_existing_project": the selection's two chosen folders, which must still be empty.
[[nodiscard]] asio::awaitable<command_result::CommandResult> rebind_existing_project(
    SetupRuntime& runtime, const platform::MountTable& mounts, std::string workspace_id);
// "development_sync_now": always "development_sync_unavailable".
[[nodiscard]] asio::awaitable<command_result::CommandResult> development_sync_now(
    SetupRuntime& runtime, std::optional<std::string> workspace_id);
// "enable_development_credential_mode": always "development_credential_mode_unavailable".
[[nodiscard]] asio::awaitable<command_result::CommandResult> enable_development_credential_mode(
    SetupRuntime& runtime);

// The project's first shared-files and first knowledge mapping (id and remote prefix kept)
// moved to the two folders, each with the share address detected for it. Unavailable when the
// record lacks either kind or a mapping is refused.
[[nodiscard]] SetupResult<std::vector<store::WorkspaceMapping>> rebound_project_folders(
    const store::WorkspaceConfig& config, const store::FolderCandidate& shared_files,
    const store::FolderCandidate& knowledge, const platform::MountTable& mounts);

// What a rebind moved into recovery/, as (from, to) pairs in the order moved.
struct RebindArchive {
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved;
};

// Moves workspaces/<id>/baseline.json, baseline.previous.json, baseline.pending.json,
// baseline.received.json, baseline.converted.json and incoming/ (each when present) to
// recovery/ as "baseline-before-rebind-<ns>.json", "baseline.previous-before-rebind-<ns>.json",
// "baseline.pending-before-rebind-<ns>.json", "baseline.received-before-rebind-<ns>.json",
// "baseline.converted-before-rebind-<ns>.json" and "incoming-before-rebind-<ns>", <ns> the Unix
// time `now` in nanoseconds. Nothing present: nothing moves and no recovery folder is made. A
// symbolic link or wrong kind of entry, or any failure, is RebindStateUnavailable after what moved
// already was moved back.
[[nodiscard]] SetupResult<RebindArchive> archive_baseline_for_rebind(
    const std::filesystem::path& data_root, std::string_view workspace_id,
    support::Clock::Unix::time_point now);
// Moves everything back, last moved first; best effort.
void restore_rebind_archive(const RebindArchive& archive);

}  // namespace kestravon::setup
