// Handing things of the project view to the desktop: a repository file's page in the browser,
// the local copy of a repository file, the file that blocked the last sync in the file
// manager, and the overall status word in the tray.
//
// All four run on the main thread, take no sync gate and change no stored state; a failure
// touches no snapshot, record or progress.
//
// A repository path is "<mapping's repository folder>/<path inside it>"; the local copy is
// looked up under the first mapping (in stored order) whose folder holds the path. A mapping
// with an empty repository folder stands for the whole repository, as the mapped sync reads
// it, so it holds every path. The local copy must resolve (links followed) to a regular file
// inside the mapped folder. A copy that could start a program when handed to its default
// application (see launch_check.h) is shown in the file manager instead, and counts as opened.
#pragma once

#include <optional>
#include <string_view>

#include "kestravon/command_result/command_result.h"
#include "kestravon/platform/facilities.h"
#include "kestravon/setup/setup_runtime.h"
#include "kestravon/sync/sync_state.h"

namespace kestravon::project_commands {

inline constexpr std::string_view kTrayIconId = "kestravon-status";

// "open_cloud_file": the file's page at `revision` under the GitHub web base; null. No token
// and no request are involved.
[[nodiscard]] command_result::CommandResult open_cloud_file(
    const setup::SetupRuntime& runtime, platform::Opener& opener,
    std::optional<std::string_view> workspace_id, std::string_view path, std::string_view revision);

// "open_local_cloud_file": true when the local copy was opened (or revealed), false when no
// mapping holds the path or the copy does not exist.
[[nodiscard]] command_result::CommandResult open_local_cloud_file(
    const setup::SetupRuntime& runtime, platform::Opener& opener, platform::Revealer& revealer,
    std::optional<std::string_view> workspace_id, std::string_view path);

// "reveal_sync_issue_file": the local file of the project's recorded issue in the file
// manager; null. The state's lock is released before the disk is looked at.
[[nodiscard]] command_result::CommandResult reveal_sync_issue_file(sync::SyncEnablement& enablement,
                                                                   platform::Revealer& revealer,
                                                                   std::string_view workspace_id);

// "set_tray_status": "Kestravon：" followed by `label`, cut to its first 256 characters, on
// the tray icon and its status item; null.
inline constexpr std::size_t kMaxTrayLabelCharacters = 256;
[[nodiscard]] command_result::CommandResult set_tray_status(platform::Tray& tray,
                                                            std::string_view label);

}  // namespace kestravon::project_commands
