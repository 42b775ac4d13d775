// One sync cycle of one project: the sync gate, the project record, the folder check, a GitHub
// access token, the mapped sync on the blocking pool, and then the project's status entry, the
// activity feed and the project's activity journal. Four progress stages are published on the
// way ("checking_directories", "authorizing_github", "synchronizing_files",
// "recording_changes"); what each step does to the status entry is ProjectStatusEntry's
// (project_status_entry.h).
//
//   run_sync_cycle              what the commands and the loop run: the attempts without
//                               accepting one-sided changes, then the progress cleared (except
//                               after "sync_in_progress"), and any failure of a project that
//                               waited for the user reported as "sync_conflicts_staged".
//   attempt_sync_with_retries   up to three attempts while the failure's course is Retried
//                               (sync_failure.h), waiting 350 ms and then 1.2 s on the context's
//                               clock.
//
// The gate: an interactive attempt waits for it, any other tries it and fails with
// "sync_in_progress" at once, touching nothing. It is held for the whole attempt and free
// between attempts. The project (the one named, else the active one) is read once each attempt,
// under the gate: a switch or a removal of the active project while the attempt waited for the
// gate counts, and the failure names the project the attempt found. Whether the project waited
// for the user is read under the gate too, before the attempt touches its entry. A
// "sync_in_progress" of the Git engine (another run holds the worktree) puts the project's entry
// back as it was before the attempt and clears the progress.
//
// No layer records a failure in the status entry beyond the file issue of a size failure:
// callers pass the failure's code, and the project it names, to record_sync_failure. The journal
// save never fails a cycle.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestravon/command_result/command_result.h"
#include "kestravon/mapped_sync/run.h"
#include "kestravon/support/asio.h"
#include "kestravon/sync/command_codes.h"
#include "kestravon/sync/project_status_entry.h"
#include "kestravon/sync/sync_context.h"
#include "kestravon/sync/sync_failure.h"

namespace kestravon::sync {

// Made from a failure of an error type below the cycle that has a course (course_of), or from a
// code the cycle answers by itself: never from text, so that every code a cycle ends with is one
// the course rows and the command table know.
struct SyncCycleError {
    template <command_result::ModuleError Failure>
    requires requires(const Failure& failure) { course_of(failure); }
    SyncCycleError(const Failure& failure, std::optional<std::string> workspace)
        : code(command_result::code_of(failure)), workspace_id(std::move(workspace)) {}
    SyncCycleError(command_result::ListedCode<kSyncCycleCodes> own,
                   std::optional<std::string> workspace)
        : code(own.view()), workspace_id(std::move(workspace)) {}
    SyncCycleError(command_result::ListedCode<kStagedWaitCodes> own,
                   std::optional<std::string> workspace)
        : code(own.view()), workspace_id(std::move(workspace)) {}

    std::string code;
    // The project the cycle ran or meant to run: the one named, else the active one it found
    // under the gate; none when no project was named and none was found.
    std::optional<std::string> workspace_id;

    friend bool operator==(const SyncCycleError&, const SyncCycleError&) = default;
};

// The code a command answers for the error.
[[nodiscard]] inline std::string_view code(const SyncCycleError& error) {
    return error.code;
}

using SyncCycleResult = std::expected<mapped_sync::MappedSyncResult, SyncCycleError>;

// The end of the attempts: the last attempt's result, and whether its project's entry held
// "sync_conflicts_staged" when the first attempt of that project found it under the gate.
struct SyncAttempts {
    SyncCycleResult result;
    bool waited_for_user = false;
};

// No workspace means the active project.
[[nodiscard]] asio::awaitable<SyncCycleResult> run_sync_cycle(SyncContext& context,
                                                              std::optional<std::string> workspace,
                                                              Interactive interactive);
[[nodiscard]] asio::awaitable<SyncAttempts> attempt_sync_with_retries(
    SyncContext& context, std::optional<std::string> workspace, Interactive interactive,
    AcceptOneSided accept);

}  // namespace kestravon::sync
