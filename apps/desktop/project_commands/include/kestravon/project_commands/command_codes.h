// The codes the project view's opening and tray commands answer by themselves (opening.cpp),
// beside those of the error types they pass on. The command table's rows name these groups
// (apps/desktop/commands), and the bodies here answer each code through a ListedCode of its
// group (command_result.h).
//
// Every group is written `inline constexpr auto kName = std::to_array<std::string_view>({...});`
// with plain string literals: the page's generator reads exactly that form and stops on another.
#pragma once

#include <array>
#include <string_view>

namespace kestravon::project_commands {

inline constexpr auto kOpenCloudFileCodes =
    std::to_array<std::string_view>({"cloud_file_open_failed"});
inline constexpr auto kOpenLocalCloudFileCodes = std::to_array<std::string_view>({
    "cloud_path_invalid",
    "configured_mapping_unavailable",
    "cloud_local_file_open_failed",
});
inline constexpr auto kRevealIssueFileCodes = std::to_array<std::string_view>({
    "sync_unavailable",
    "sync_issue_file_unavailable",
    "sync_issue_file_open_failed",
});
inline constexpr auto kTrayCodes = std::to_array<std::string_view>({"tray_unavailable"});

}  // namespace kestravon::project_commands
