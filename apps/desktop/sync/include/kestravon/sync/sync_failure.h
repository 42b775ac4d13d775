// What follows a failed sync cycle, and recording it in the sync state.
//
// failure_course answers, from the code a cycle failed with, whether the cycle tries again,
// whether the automatic loop pauses the project, or whether nothing is recorded: the retries of
// the cycle and record_sync_failure both ask it and nothing else. The code is the question,
// not the failure's type: the Git engine's kinds, the mapped sync's failures and the access
// token's failures reach the cycle as the codes they report, several kinds share one, and a
// rebuilt entry knows only its code.
//
// Every caller of a sync cycle passes the code the cycle failed with to record_sync_failure. The
// cycle itself stores or clears the file that blocked it with record_mapped_sync_issue. Both do
// nothing when the state is poisoned, and neither ever fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kestravon/mapped_sync/errors.h"
#include "kestravon/sync/sync_state.h"

namespace kestravon::sync {

enum class FailureCourse : std::uint8_t {
    // Tried again by the cycle, 350 ms and then 1.2 s later; once the tries are spent, recorded
    // as Reported. "sync_timed_out", "sync_io_failed", "sync_remote_changed",
    // "sync_network_unavailable", "sync_git_transport_failed", "sync_remote_response_invalid".
    Retried,
    // "attention" with the code; the automatic loop tries again on its next pass. Every code
    // not named here.
    Reported,
    // "attention" with the code, paused: retrying on a timer cannot mend it (a missing or
    // refused credential, a locked or refusing keyring, an unsafe or oversized file, a broken
    // repository or configuration, changes that wait for the user). "sync_remote_only" pauses
    // too, with an entry of its own.
    Paused,
    // Nothing is recorded: another sync holds the gate or the worktree ("sync_in_progress").
    Ignored,
};
[[nodiscard]] FailureCourse failure_course(std::string_view code);

// The code of a mapped sync failure (a Git engine failure answers the engine's own code).
[[nodiscard]] std::string_view mapped_sync_error_code(mapped_sync::MappedSyncError failure);

// Replaces the issue of the project's entry with the file a size failure names (on disk or in
// the repository), or clears it for any other failure; likewise the project's refusal with the
// reason of a push the repository refused. A project without entry stores nothing.
void record_mapped_sync_issue(SyncEnablement& enablement, std::string_view workspace_id,
                              const mapped_sync::MappedSyncError& failure);

// Records a failed cycle against the given project; with no project given nothing is recorded.
//   an Ignored course ("sync_in_progress"): nothing changes.
//   "sync_remote_only": the entry becomes "remote_only", paused, without code or issue.
//   a project waiting with "sync_conflicts_staged": it stays so, "attention" and paused.
//   otherwise: "attention" with the code, paused when its course is Paused.
// A missing entry is created. The issue is left as the cycle set it.
void record_sync_failure(SyncEnablement& enablement, std::optional<std::string_view> workspace_id,
                         std::string_view code);

// The last two rules of record_sync_failure on an entry the caller holds under the state's
// lock: a staged marker stays, any other entry takes the code and its pausing.
void apply_sync_failure(ProjectSyncSnapshot& entry, std::string_view code);

}  // namespace kestravon::sync
