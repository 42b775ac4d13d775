// The bodies of the six sync commands of the interface. Each answers a JSON value or one bare
// code (command_result::CommandResult). The three that run a cycle are coroutines for the
// shared executor and keep the context alive while they run; the other three only read and
// rebuild the sync state.
//
//   enable_automatic_sync     one interactive cycle of the active project; only when it
//                             succeeds: the preference saved on, the enabled flag set, the
//                             loop started unless it runs already; answers the status view.
//   disable_automatic_sync    the preference saved off, then the flag cleared; the status view.
//   daemon_status             the snapshots rebuilt; the status view.
//   daemon_activity           the snapshots rebuilt; the feed, newest first.
//   daemon_sync_now           "sync_not_enabled" while automatic sync is off; else one
//                             interactive cycle of the project; its commit.
//   resolve_detected_changes  one interactive accepting cycle (with retries) of the project,
//                             automatic sync on or off; its commit, or
//                             "sync_both_changed_requires_choice" while something stays staged.
//
// The commit answered is the cycle's commit identifier, or "kestravon-<Unix seconds>" without
// one. Every failed cycle is recorded in the project's status entry before its code is
// answered; "sync_both_changed_requires_choice" is not recorded.
#pragma once

#include <memory>
#include <string>

#include "kestravon/command_result/command_result.h"
#include "kestravon/support/asio.h"
#include "kestravon/sync/sync_context.h"

namespace kestravon::sync {

using command_result::CommandResult;

[[nodiscard]] asio::awaitable<CommandResult> enable_automatic_sync(
    std::shared_ptr<SyncContext> context);
[[nodiscard]] CommandResult disable_automatic_sync(SyncContext& context);
[[nodiscard]] CommandResult daemon_status(SyncContext& context);
[[nodiscard]] CommandResult daemon_activity(SyncContext& context);
[[nodiscard]] asio::awaitable<CommandResult> daemon_sync_now(std::shared_ptr<SyncContext> context,
                                                             std::string workspace_id);
[[nodiscard]] asio::awaitable<CommandResult> resolve_detected_changes(
    std::shared_ptr<SyncContext> context, std::string workspace_id);

}  // namespace kestravon::sync
