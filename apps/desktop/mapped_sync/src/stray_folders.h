// Empty folders in the worktree that no one will fill. The worktree is the sync's private
// folder and Git keeps no empty folders, so such a folder (one a killed run made and whose
// record is gone or damaged, or anyone else's) would only make the Git engine refuse every run
// from then on. Each is removed before the engine looks, with every folder that then holds
// nothing: all but those HEAD's tree or the baseline holds (a folder with files below it in
// either), which the engine's check reports by name as before.
//
// The walk lists folders only and follows no link; HEAD's tree is asked for only when an empty
// folder is found. Where Git cannot tell what HEAD holds, nothing is removed.
#pragma once

#include <filesystem>

#include "kestravon/dev_sync/git_runner.h"
#include "kestravon/mapped_sync/baseline.h"
#include "kestravon/mapped_sync/errors.h"
#include "kestravon/store/workspace_config.h"

namespace kestravon::mapped_sync::detail {

[[nodiscard]] MappedSyncResultOf<void> remove_stray_empty_folders(
    const std::filesystem::path& worktree, const store::WorkspaceConfig& config,
    const Baseline& baseline, const dev_sync::ProgramLocation& programs);

}  // namespace kestravon::mapped_sync::detail
