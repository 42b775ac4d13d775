// initialize_project_snapshots: brings the sync state back in line with the project list and
// the projects' activity journals. It runs at start-up when automatic sync is on, when it is
// turned on, and on every status and activity request.
//
// It first reads the project list under `data_root` (ConfigurationInvalid when it cannot be read)
// and every listed project's record; a failure leaves the state as it was. Then, under the state's
// lock (Unavailable when poisoned):
//   - entries and feed records of projects no longer registered are dropped (records without a
//     project stay);
//   - each registered project's journal is loaded (an unusable journal counts as empty) and its
//     records whose id the feed does not hold yet are appended; a journal the system refused
//     to read is noted among the unread journals (and leaves them once it reads), so that the
//     cycles do not write over it;
//   - a project whose record cannot be read (damaged, a link, refused by the rules) gets an
//     entry "attention" with "sync_configuration_invalid", paused (a staged marker stays), so
//     that one such record leaves the others running and the project can be removed;
//   - a remote-only project's entry becomes "remote_only", paused, without code (its issue
//     stays); any other project gets a "verified" entry when it has none, which becomes
//     "attention", "sync_conflicts_staged", paused when a batch of incoming changes waits in
//     its project folder (mapped_sync::holds_staged_batch), whatever the journal's newest
//     record says: that record may be one whose successor could not be saved. An entry that
//     exists already stays as it is: the cycles that made it know more;
//   - the feed is sorted newest first, keeping the order of equal times, and cut to 100.
// The progress is never touched.
#pragma once

#include <expected>
#include <filesystem>

#include "kestravon/support/file_ops.h"
#include "kestravon/sync/sync_state.h"

namespace kestravon::sync {

[[nodiscard]] std::expected<void, SyncStateError> initialize_project_snapshots(
    SyncEnablement& enablement, const std::filesystem::path& data_root);
// The same with the journals' reads routed through `journal_ops`, so that tests can make one
// fail.
[[nodiscard]] std::expected<void, SyncStateError> initialize_project_snapshots(
    SyncEnablement& enablement, const std::filesystem::path& data_root,
    support::FileOps& journal_ops);

}  // namespace kestravon::sync
