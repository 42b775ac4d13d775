// The body of every run: check the worktree folder, ask the remote for its branches, then
// either build a new repository beside the worktree (checked completely, then moved into it by
// one rename) and download the remote main or upload the worktree to an empty remote, or hand
// an existing, verified worktree to the steady-state run. A remote main and local files never
// meet in a new worktree: that is refused as an initial divergence before anything is made.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestravon/dev_sync/credential_cache.h"
#include "kestravon/dev_sync/engine_settings.h"
#include "kestravon/dev_sync/outcome.h"
#include "kestravon/store/workspace_config.h"

namespace kestravon::dev_sync {

// The id of "refs/heads/main" in "ls-remote --heads" output; nothing for an empty remote.
[[nodiscard]] SyncExpected<std::optional<std::string>> parse_remote_heads(std::string_view output);

// `record` is the engine's own copy, its local_root the worktree.
[[nodiscard]] SyncExpected<DevelopmentSyncResult> sync_workspace_with_remote_policy(
    const store::WorkspaceConfig& record, std::string_view remote_url,
    const CredentialCacheGuard* guard, const std::optional<std::string>& commit_message,
    const EngineSettings& settings);

}  // namespace kestravon::dev_sync
