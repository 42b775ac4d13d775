// The project view's documents: reading the four repository-root documents of a project's
// worktree, and saving the readme the user edited.
//
// Both answer the documents view, or one code. The save holds the sync gate for its whole
// length and never waits for it: while a sync cycle, a configuration change or another save
// holds it, the answer is "sync_in_progress" and nothing is read or written. The reading takes
// no lock and shows whatever the worktree holds at that moment.
#pragma once

#include <optional>
#include <string_view>

#include "kestravon/command_result/command_result.h"
#include "kestravon/setup/setup_runtime.h"
#include "kestravon/support/asio.h"

namespace kestravon::project_commands {

// "project_documents" (main thread): the project of `workspace_id`, or the active one.
[[nodiscard]] command_result::CommandResult project_documents(
    const setup::SetupRuntime& runtime, std::optional<std::string_view> workspace_id);

// "save_project_readme" (executor): `contents` as the worktree's README.md, then the view.
[[nodiscard]] asio::awaitable<command_result::CommandResult> save_project_readme(
    setup::SetupRuntime& runtime, std::optional<std::string> workspace_id, std::string contents);

}  // namespace kestravon::project_commands
