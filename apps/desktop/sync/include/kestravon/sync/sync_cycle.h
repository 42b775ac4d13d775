// One sync cycle of one project: the sync gate, the project record, the folder check, a GitHub
// access token, the mapped sync on the blocking pool, and then the project's status entry, the
// activity feed and the project's activity journal. Four progress stages are published on the
// way ("checking_directories", "authorizing_github", "synchronizing_files",
// "recording_changes").
//
// Three layers:
//   perform_sync_cycle_inner         one attempt, from the gate to the journal;
//   perform_sync_cycle_with_retries  up to three attempts while the failure is transient,
//                                    waiting 350 ms and then 1.2 s on the context's clock;
//   perform_sync_cycle               the retries without accepting, then the progress cleared
//                                    (except after "sync_in_progress"), and any failure of a
//                                    project that already waited for the user reported as
//                                    "sync_conflicts_staged".
//
// The gate: an interactive cycle waits for it, any other tries it and fails with
// "sync_in_progress" at once, touching nothing. It is held for the whole attempt and free
// between attempts. A "sync_in_progress" of the Git engine (another run holds the worktree)
// puts the project's entry back as it was before the attempt and clears the progress.
//
// No layer records a failure in the status entry beyond the file issue of a size failure:
// callers pass the failure's code to record_sync_failure. The journal save never fails a cycle.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "kestravon/mapped_sync/run.h"
#include "kestravon/support/asio.h"
#include "kestravon/sync/sync_context.h"

namespace kestravon::sync {

// A person waits for the cycle: wait for the gate, and show the project as "syncing".
enum class Interactive : bool { No, Yes };

struct SyncCycleError {
    std::string code;

    friend bool operator==(const SyncCycleError&, const SyncCycleError&) = default;
};

using SyncCycleResult = std::expected<mapped_sync::MappedSyncResult, SyncCycleError>;

// No workspace means the active project.
[[nodiscard]] asio::awaitable<SyncCycleResult> perform_sync_cycle(
    SyncContext& context, std::optional<std::string> workspace, Interactive interactive);
[[nodiscard]] asio::awaitable<SyncCycleResult> perform_sync_cycle_with_retries(
    SyncContext& context, std::optional<std::string> workspace, Interactive interactive,
    AcceptOneSided accept);
[[nodiscard]] asio::awaitable<SyncCycleResult> perform_sync_cycle_inner(
    SyncContext& context, std::optional<std::string> workspace, Interactive interactive,
    AcceptOneSided accept);

// The active project's identifier; none when the project list cannot be read or no project is
// active.
[[nodiscard]] std::optional<std::string> active_workspace_id(const SyncContext& context);

}  // namespace kestravon::sync
