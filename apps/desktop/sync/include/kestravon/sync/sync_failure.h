// What follows a failed sync cycle, and recording it in the sync state.
//
// A failure's course (whether the cycle tries again, whether the automatic loop pauses the
// project, or whether nothing is recorded) is decided by its kind: course_of below, one for each
// error type that reaches a cycle, each a switch over every kind, so that a kind without a course
// does not compile; the cycle's own codes take theirs from rows the compiler checks against their
// groups (sync_failure.cpp). failure_course answers the course of a code from those alone: the
// cycle hands its failure on as the code it reports (several kinds share one, and a rebuilt entry
// knows only its code), and the retries of the cycle and record_sync_failure both ask it and
// nothing else.
//
// Every caller of a sync cycle passes the code the cycle failed with to record_sync_failure. The
// cycle itself stores or clears the file that blocked it with record_mapped_sync_issue. Both do
// nothing when the state is poisoned, and neither ever fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kestravon/dev_sync/outcome.h"
#include "kestravon/github_account/account_error.h"
#include "kestravon/mapped_sync/errors.h"
#include "kestravon/setup/setup_error.h"
#include "kestravon/sync/sync_state.h"

namespace kestravon::sync {

enum class FailureCourse : std::uint8_t {
    // Tried again by the cycle, 350 ms and then 1.2 s later; once the tries are spent, recorded
    // as Reported. "sync_timed_out", "sync_io_failed", "sync_remote_changed",
    // "sync_network_unavailable", "sync_git_transport_failed", "sync_remote_response_invalid".
    Retried,
    // "attention" with the code; the automatic loop tries again on its next pass.
    Reported,
    // "attention" with the code, paused: retrying on a timer cannot mend it (a missing or
    // refused credential, a locked or refusing keyring, an unsafe or oversized file, a broken
    // repository or configuration, changes that wait for the user). "sync_remote_only" pauses
    // too, with an entry of its own.
    Paused,
    // Nothing is recorded: another sync holds the gate or the worktree ("sync_in_progress").
    Ignored,
};

// The course of each kind of failure a cycle can end with.
[[nodiscard]] FailureCourse course_of(dev_sync::DevelopmentSyncErrorKind kind);
[[nodiscard]] FailureCourse course_of(const dev_sync::DevelopmentSyncError& failure);
[[nodiscard]] FailureCourse course_of(github_account::GitHubAccountError::Kind kind);
[[nodiscard]] FailureCourse course_of(const github_account::GitHubAccountError& failure);
// An Account failure takes the account failure's course.
[[nodiscard]] FailureCourse course_of(const setup::SetupError& failure);
// A Git failure takes the engine failure's course.
[[nodiscard]] FailureCourse course_of(const mapped_sync::MappedSyncError& failure);
[[nodiscard]] FailureCourse course_of(SyncStateError failure);

// The course of the code: that of the kinds reporting it, or of the cycle's own code; Reported
// for a code no failure of a cycle reports.
[[nodiscard]] FailureCourse failure_course(std::string_view code);

struct CourseOfCode {
    std::string_view code;
    FailureCourse course;
};
// Every code with its course, once for each kind (or own code of the cycle) that reports it: a
// code two kinds share stands twice.
[[nodiscard]] std::span<const CourseOfCode> courses_of_codes();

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
