// The two background tasks that run sync cycles without a command, and their start.
//
// start_automatic_sync_loop never ends: it sleeps 30 s on the context's clock, and then, while
// automatic sync is on, runs one non-interactive cycle of every registered project in the
// project list's order, skipping those whose entry is paused, and records each failure other
// than "sync_in_progress". A pass whose project list cannot be read is skipped
// silently. startup_sync_task runs one interactive cycle of the active project and records its
// failure against that project (nowhere when none is active).
//
// start_sync_at_startup is what the shell's setup hook does for synchronisation: with the
// stored preference on it sets the enabled flag, rebuilds the project snapshots and the feed (a
// failure is its result and ends start-up), starts the loop unless this process started one
// already, and starts the start-up sync. An off or unreadable preference starts nothing.
// Nothing is awaited: both tasks run on the context's executor and keep the context alive.
#pragma once

#include <expected>
#include <memory>

#include "kestravon/support/asio.h"
#include "kestravon/sync/sync_context.h"
#include "kestravon/sync/sync_state.h"

namespace kestravon::sync {

[[nodiscard]] asio::awaitable<void> start_automatic_sync_loop(std::shared_ptr<SyncContext> context);
[[nodiscard]] asio::awaitable<void> startup_sync_task(std::shared_ptr<SyncContext> context);

// Spawns the loop when this call changes the loop-started flag from false to true; answers
// whether it did.
bool spawn_automatic_sync_loop_once(const std::shared_ptr<SyncContext>& context);

[[nodiscard]] std::expected<void, SyncStateError> start_sync_at_startup(
    const std::shared_ptr<SyncContext>& context);

}  // namespace kestravon::sync
