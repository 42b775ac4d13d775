// Browsing a project's GitHub repository from the project view: the whole tree of the default
// branch, and one file at a revision with its preview and its last commits.
//
// Both run on the shared executor and take no sync gate, so they run beside a sync cycle or a
// configuration change; what grows with the repository (reading GitHub's answers, decoding a
// file and building its preview, the answer's JSON) runs on the blocking pool, so that a large
// or crafted file never holds a thread that answers commands. Each call loads the project record,
// obtains a fresh access token (before any argument is looked at, so that a missing sign-in is what
// the user hears of first) and builds a browser of its own; nothing is kept between calls, and the
// token is wiped when the call ends. Nothing is recorded for a failure.
#pragma once

#include <optional>
#include <string>

#include "kestravon/command_result/command_result.h"
#include "kestravon/setup/setup_runtime.h"
#include "kestravon/support/asio.h"

namespace kestravon::project_commands {

// "cloud_tree": the tree view of the project of `workspace_id`, or of the active one.
[[nodiscard]] asio::awaitable<command_result::CommandResult> cloud_tree(
    setup::SetupRuntime& runtime, std::optional<std::string> workspace_id);

// "cloud_file": the file view of `path` at `revision` (40 hexadecimal digits).
[[nodiscard]] asio::awaitable<command_result::CommandResult> cloud_file(
    setup::SetupRuntime& runtime, std::optional<std::string> workspace_id, std::string path,
    std::string revision);

}  // namespace kestravon::project_commands
