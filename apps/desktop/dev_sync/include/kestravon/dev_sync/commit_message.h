// The commit message the engine writes itself when a snapshot comes without a usable one: a
// one-line Chinese title, the number of staged paths per area of the repository and the first
// paths as evidence. It never fails; when nothing staged can be read it is a one-line message
// built from the caller's count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/dev_sync/git_runner.h"

namespace kestravon::dev_sync {

// The message for the staged paths in Git's order; the fallback line when there are none.
[[nodiscard]] std::string commit_message_for_paths(const std::vector<std::string>& paths,
                                                   std::uint64_t fallback_count);

// Reads the staged paths ("diff --cached --name-only -z") and builds the message.
[[nodiscard]] std::string staged_commit_message(const GitRunner& runner,
                                                const std::filesystem::path& worktree,
                                                std::uint64_t fallback_count);

}  // namespace kestravon::dev_sync
