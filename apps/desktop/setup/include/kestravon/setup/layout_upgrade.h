// Bringing a project from the older repository folder names ("shared-files", "knowledge-base")
// to the current ones ("project-files", "project-knowledge").
//
// The command holds the sync gate from its first step until its status view is built. When a
// kind's folder still has its old name (each kind's name was chosen on its own when the project
// was created, so one may be old and the other new), it renames the folders on old names in a
// fresh copy of the repository and pushes that as one commit; on a repository already renamed
// (by another installation, or by an earlier call that failed before its save) it only fetches
// a fresh copy. A kind whose folder has both names at once is ambiguous. Either way the fresh copy
// replaces the project's worktree, the old worktree is kept under recovery/ as
// repo-before-layout-<Unix ms>, and the record is saved with the new prefixes as the active
// project.
//
// Failures: before the swap the temporary copy is removed and the worktree is as it was; a swap
// that fails half-way moves the old worktree back and leaves the temporary copy on disk; a save
// that fails after the swap undoes the swap (the old worktree back in place, the fresh copy
// removed), so the worktree always matches the record's prefixes. A copy that a killed upgrade
// (or a swap that failed half-way) left behind is removed by the next upgrade and by the next
// sync cycle of the project.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kestravon/command_result/command_result.h"
#include "kestravon/dev_sync/engine_settings.h"
#include "kestravon/dev_sync/outcome.h"
#include "kestravon/setup/remote_mapping_presence.h"
#include "kestravon/setup/setup_runtime.h"
#include "kestravon/store/workspace_config.h"
#include "kestravon/support/asio.h"
#include "kestravon/support/secret.h"

namespace kestravon::setup {

inline constexpr std::string_view kLayoutCommitMessage =
    "迁移项目目录：项目资料与项目知识使用统一名称";

enum class LayoutUpgradeError : std::uint8_t {
    Ambiguous,                // "layout_upgrade_ambiguous"
    Unavailable,              // "layout_upgrade_unavailable"
    Failed,                   // "layout_upgrade_failed"
    RemoteChanged,            // "layout_upgrade_remote_changed"
    ConfigurationFailed,      // "layout_upgrade_configuration_failed"
    ReauthorizationRequired,  // "reauthorization_required"
    NetworkUnavailable,       // "network_unavailable"
    // The repository is gone, or out of the App's reach: what a sync of it answers too.
    RepositoryUnavailable,  // "sync_repository_unavailable"
};
[[nodiscard]] std::string_view code(LayoutUpgradeError error);

template <typename T = void>
using LayoutResult = std::expected<T, LayoutUpgradeError>;

// "upgrade_repository_layout": a fresh setup status view. Git runs with `engine`.
[[nodiscard]] asio::awaitable<command_result::CommandResult> upgrade_repository_layout(
    SetupRuntime& runtime, std::string workspace_id, dev_sync::EngineSettings engine);

// The record with the current prefixes (an unchanged copy when it has them already). It must
// map exactly the two kinds, each on its old or new folder name. Touches no file.
[[nodiscard]] LayoutResult<store::WorkspaceConfig> upgraded_layout_config(
    const store::WorkspaceConfig& config);

// The file and Git work, synchronous (the command runs it on the blocking pool). Every Git run
// uses the record as loaded; the save stores `upgraded` through the project list of
// `data_root`, under the engine's GitHub settings.
[[nodiscard]] LayoutResult<> migrate_repository_layout(const store::WorkspaceConfig& loaded,
                                                       const store::WorkspaceConfig& upgraded,
                                                       const support::SecretBuffer& access_token,
                                                       const std::filesystem::path& data_root,
                                                       const RemoteMappingPresence& presence,
                                                       const dev_sync::EngineSettings& engine);

// Removes, with everything in them, the real folders of the project's folder that are named as
// the fresh copies are (".layout-repository-" followed by six letters and digits): what a killed
// upgrade left behind. The caller holds the sync gate, so no upgrade is at work on them.
void remove_layout_leftovers(const std::filesystem::path& project_folder);

// Renames folder/old_name to folder/new_name: old must be a real folder (not a link), new must
// not exist.
[[nodiscard]] LayoutResult<> move_layout_directory(const std::filesystem::path& folder,
                                                   std::string_view old_name,
                                                   std::string_view new_name);

// Moves the worktree <project_folder>/repo to recovery/repo-before-layout-<Unix ms> and the
// temporary copy into its place; gives the recovery copy's path. A failed second rename moves
// the worktree back; the temporary copy then stays where it is.
[[nodiscard]] LayoutResult<std::filesystem::path> replace_repository_snapshot(
    const std::filesystem::path& project_folder, const std::filesystem::path& temporary);

// The code of a failed Git run of the migration.
[[nodiscard]] LayoutUpgradeError layout_transport_error(
    const dev_sync::DevelopmentSyncError& error);

}  // namespace kestravon::setup
