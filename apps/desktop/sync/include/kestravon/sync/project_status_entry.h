// ProjectStatusEntry: the status entry of the project one sync attempt runs, seen through the
// steps of the attempt. It is the one place that knows how each step edits the shared snapshot
// and what it publishes; the attempt itself only says which step it reached.
//
//   remote_only  (before any other step) the entry becomes "remote_only" and paused, without
//                code or issue, and the progress is cleared.
//   begin        publishes "checking_directories", keeps what the entry held, then clears its
//                code and issue and shows it "syncing" when a person waits (a missing entry is
//                created).
//   publish      publishes a later stage of the attempt with its own label.
//   restored     another run holds the project's worktree: the entry becomes what it was
//                before the attempt (or goes away, when there was none) and the progress is
//                cleared, so that the run that holds it finds what it expects.
//   failed       the entry's file issue becomes the file a size failure names, or none; the
//                code and the pausing are left to record_sync_failure (sync_failure.h).
//   verified     a success without waiting changes: publishes "recording_changes", the entry
//                becomes "verified" without code, issue or pause, and the cycle's activity
//                record goes into the feed.
//   staged       a success that left incoming changes for the user: the same, but the entry
//                becomes "attention" with "sync_conflicts_staged", paused.
//
// Every step takes the state's lock once and never across a wait. A poisoned state makes
// begin, verified and staged fail with SyncStateError::Unavailable; the other steps then do
// nothing.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/mapped_sync/errors.h"
#include "kestravon/mapped_sync/run.h"
#include "kestravon/support/clock.h"
#include "kestravon/sync/sync_state.h"

namespace kestravon::sync {

// A person waits for the cycle: wait for the gate, and show the project as "syncing".
enum class Interactive : bool { No, Yes };

// The feed as the project's activity journal is to hold it after a success, or none when the
// journal is to be left as it is (the last rebuild could not read it: it holds history the
// feed lacks, and a later save after a rebuild that read it carries the new record there).
using JournalUpdate = std::optional<std::vector<ActivityView>>;

class ProjectStatusEntry {
  public:
    static void remote_only(SyncEnablement& enablement, std::string_view workspace_id);
    [[nodiscard]] static std::expected<ProjectStatusEntry, SyncStateError> begin(
        SyncEnablement& enablement, std::string workspace_id, Interactive interactive);

    void publish(SyncStage stage) const;
    void restored() const;
    void failed(const mapped_sync::MappedSyncError& failure) const;
    [[nodiscard]] std::expected<JournalUpdate, SyncStateError> verified(
        const mapped_sync::MappedSyncResult& result, const support::Clock& clock) const;
    [[nodiscard]] std::expected<JournalUpdate, SyncStateError> staged(
        const mapped_sync::MappedSyncResult& result, const support::Clock& clock) const;
    // The project now follows its repository under a new full name on GitHub: a
    // "repository_renamed" record goes into the feed; the entry stays as it is.
    [[nodiscard]] std::expected<JournalUpdate, SyncStateError> repository_followed(
        std::string_view old_full_name, std::string_view new_full_name,
        const support::Clock& clock) const;

    [[nodiscard]] const std::string& workspace_id() const { return workspace_id_; }

  private:
    ProjectStatusEntry(SyncEnablement& enablement, std::string workspace_id,
                       std::optional<ProjectSyncSnapshot> before);

    [[nodiscard]] std::expected<JournalUpdate, SyncStateError> succeeded(
        const mapped_sync::MappedSyncResult& result, const support::Clock& clock,
        const ProjectSyncSnapshot& entry) const;

    SyncEnablement* enablement_;
    std::string workspace_id_;
    std::optional<ProjectSyncSnapshot> before_;
};

}  // namespace kestravon::sync
