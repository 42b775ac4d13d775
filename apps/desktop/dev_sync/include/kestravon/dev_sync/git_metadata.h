// Checks that a ".git" folder has exactly the shape the engine's own runs produce, plus the
// two small reference queries the whole engine shares.
//
// Nothing here repairs anything: the storage entries, the configuration file (a closed list
// of sections and keys), the absence of every in-progress operation, lock, redirection,
// replacement reference and hidden index state are only read, and the first deviation ends
// the check (WorkspaceStateUnsafe, or the failing Git command's error).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestravon/dev_sync/git_runner.h"
#include "kestravon/dev_sync/outcome.h"

namespace kestravon::dev_sync {

inline constexpr std::uint64_t storage_tree_entry_limit = 250000;

// `web_base` is the Git remote base (ends with "/"); it decides the LFS endpoint header.
[[nodiscard]] SyncExpected<void> validate_local_git_config(const std::filesystem::path& worktree,
                                                           std::string_view remote_url,
                                                           std::string_view web_base);
// The header "[lfs \"<endpoint>\"]" for the remote, when the remote URL allows one.
[[nodiscard]] std::optional<std::string> lfs_endpoint_header(std::string_view remote_url,
                                                             std::string_view web_base);

// The number of entries in the index, which the check reads anyway: from the index file, or
// from Git's listing when the file leaves doubt.
[[nodiscard]] SyncExpected<std::uint64_t> validate_repository_operation_state(
    const GitRunner& runner, const std::filesystem::path& worktree);

enum class Required { No, Yes };
// The number of regular files in the storage tree (0 for an absent optional one).
[[nodiscard]] SyncExpected<std::uint64_t> validate_storage_tree(const std::filesystem::path& folder,
                                                                Required required);
[[nodiscard]] bool valid_head_storage(std::string_view head);

struct WorktreeIdentity {
    std::string_view repository_full_name;
    std::string_view remote_url;
    std::string_view web_base;
};
[[nodiscard]] SyncExpected<void> validate_initialized_worktree(const GitRunner& runner,
                                                               const std::filesystem::path& folder,
                                                               const WorktreeIdentity& identity);

// "rev-parse --verify <reference>": the 40-digit id, or nothing when it does not resolve.
[[nodiscard]] SyncExpected<std::optional<std::string>> optional_ref(
    const GitRunner& runner, const std::filesystem::path& worktree, std::string_view reference);
// HEAD must be the symbolic reference to branch main, else MainBranchMissing.
[[nodiscard]] SyncExpected<void> ensure_main_branch(const GitRunner& runner,
                                                    const std::filesystem::path& worktree);

}  // namespace kestravon::dev_sync
