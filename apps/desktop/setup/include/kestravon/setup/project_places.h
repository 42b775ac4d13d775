// The commands that open a project's places outside the application: its repository's page,
// one of its mapped folders and the folder of its staged incoming changes. They run on the
// main thread, take no lock, change nothing and answer null or one code; the opener's own
// error is not reported.
#pragma once

#include <optional>
#include <string>

#include "kestravon/command_result/command_result.h"
#include "kestravon/platform/facilities.h"
#include "kestravon/setup/setup_runtime.h"

namespace kestravon::setup {

// The repository's page: the web base and the full name, joined by exactly one "/".
[[nodiscard]] std::string repository_web_address(const github_settings::GitHubSettings& settings,
                                                 std::string_view full_name);

// "open_configured_repository"
[[nodiscard]] command_result::CommandResult open_configured_repository(
    SetupRuntime& runtime, platform::Opener& opener, std::optional<std::string> workspace_id);
// "open_configured_mapping"
[[nodiscard]] command_result::CommandResult open_configured_mapping(
    SetupRuntime& runtime, platform::Opener& opener, std::optional<std::string> workspace_id,
    std::string mapping_id);
// "open_staged_incoming"
[[nodiscard]] command_result::CommandResult open_staged_incoming(SetupRuntime& runtime,
                                                                 platform::Opener& opener,
                                                                 std::string workspace_id);

}  // namespace kestravon::setup
