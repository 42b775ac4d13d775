// Turning a failed sync cycle into its code and recording it in the sync state.
//
// Every caller of a sync cycle passes the code the cycle failed with to record_sync_failure,
// which alone decides whether the automatic loop pauses the project. The cycle itself stores
// or clears the file that blocked it with record_mapped_sync_issue. Both do nothing when the
// state is poisoned, and neither ever fails.
#pragma once

#include <optional>
#include <string_view>

#include "kestravon/mapped_sync/errors.h"
#include "kestravon/sync/sync_state.h"

namespace kestravon::sync {

// The codes a sync cycle retries: "sync_timed_out", "sync_io_failed", "sync_remote_changed",
// "sync_network_unavailable", "sync_git_transport_failed", "sync_remote_response_invalid".
[[nodiscard]] bool transient_sync_error(std::string_view code);

// The code of a mapped sync failure (a Git engine failure answers the engine's own code).
[[nodiscard]] std::string_view mapped_sync_error_code(mapped_sync::MappedSyncError failure);

// Replaces the issue of the project's entry with the file a size failure names (on disk or in
// the repository), or clears it for any other failure. A project without entry stores nothing.
void record_mapped_sync_issue(SyncEnablement& enablement, std::string_view workspace_id,
                              const mapped_sync::MappedSyncError& failure);

// Records a failed cycle against the given project; with no project given nothing is recorded.
//   "sync_in_progress": nothing changes.
//   "sync_remote_only": the entry becomes "remote_only", paused, without code or issue.
//   a project waiting with "sync_conflicts_staged": it stays so, "attention" and paused.
//   otherwise: "attention" with the code; paused when the code names a failure that retrying on
//   a timer cannot mend (a missing or refused credential, a locked or refusing keyring, an
//   unsafe or oversized file, a broken repository or configuration), else not paused.
// A missing entry is created. The issue is left as the cycle set it.
void record_sync_failure(SyncEnablement& enablement, std::optional<std::string_view> workspace_id,
                         std::string_view code);

// The last two rules of record_sync_failure on an entry the caller holds under the state's
// lock: a staged marker stays, any other entry takes the code and its pausing.
void apply_sync_failure(ProjectSyncSnapshot& entry, std::string_view code);

}  // namespace kestravon::sync
