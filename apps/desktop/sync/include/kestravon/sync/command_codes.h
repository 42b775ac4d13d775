// The codes the sync commands and the sync cycle answer by themselves, beside those of the error
// types they pass on. The command table's rows name these groups (apps/desktop/commands), and the
// bodies here answer each code through a ListedCode of its group (command_result.h).
//
// Every group is written `inline constexpr auto kName = std::to_array<std::string_view>({...});`
// with plain string literals: the page's generator reads exactly that form and stops on another.
#pragma once

#include <array>
#include <string_view>

namespace kestravon::sync {

// The sync cycle (sync_cycle.cpp) besides the errors it passes on.
inline constexpr auto kSyncCycleCodes = std::to_array<std::string_view>({
    "sync_in_progress",
    "workspace_not_found",
    "sync_configuration_invalid",
    "sync_not_configured",
    "sync_remote_only",
    "sync_unavailable",
    "sync_failed",
    // The repository answers under a new full name that the App's installation cannot reach.
    "sync_repository_out_of_reach",
});
// A cycle the page asks for while the project's incoming changes wait for the user.
inline constexpr auto kStagedWaitCodes = std::to_array<std::string_view>({"sync_conflicts_staged"});
inline constexpr auto kSyncNowCodes = std::to_array<std::string_view>({"sync_not_enabled"});
inline constexpr auto kResolveCodes =
    std::to_array<std::string_view>({"sync_both_changed_requires_choice"});
// The automatic-sync preference's file cannot be read or written.
inline constexpr auto kSyncPreferenceCodes =
    std::to_array<std::string_view>({"sync_preference_unavailable"});

}  // namespace kestravon::sync
