// Staged incoming changes: when a plan holds changes that need the user's decision, nothing is
// applied; each refused file is copied into a new batch folder under the project's "incoming"
// folder, "batch-<6 random letters and digits>/<mapping id>/<path>", with a "manifest.json"
// array of {"mapping_id", "path", "reason"} objects in the order of the staged entries.
//
// A batch is never changed once written. A copy that fails leaves the batch with the copies
// made so far and no manifest; such a batch is removed like any other by the next completed
// applied sync (clear_staged_incoming), which removes every "batch-" folder and a ".DS_Store"
// file and leaves everything else in the incoming folder alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "kestravon/mapped_sync/errors.h"
#include "kestravon/mapped_sync/plan.h"
#include "kestravon/support/json.h"

namespace kestravon::mapped_sync {

// The number of files staged.
[[nodiscard]] MappedSyncResultOf<std::uint64_t> stage_incoming(
    const std::filesystem::path& incoming, const std::vector<StagedEntry>& entries);

[[nodiscard]] MappedSyncResultOf<void> clear_staged_incoming(const std::filesystem::path& incoming);

// The one-sided deletions staged in the batches of the incoming folder, each with the SHA-256
// of its staged copy: what the user is shown and may accept. A batch without a readable
// manifest, an entry that does not read back, or a copy that is missing or no regular file adds
// nothing, so it is staged again rather than carried out unseen.
[[nodiscard]] MappedSyncResultOf<AcceptedDeletions> staged_deletions(
    const std::filesystem::path& incoming);

// Whether a batch waits for the user in the incoming folder: a "batch-" folder (not a link)
// that holds its manifest as a regular file, as a run that staged changes leaves it until a
// completed applied sync clears it. A missing incoming folder holds none; a batch that cannot
// be looked at counts as none.
[[nodiscard]] MappedSyncResultOf<bool> holds_staged_batch(const std::filesystem::path& incoming);

// The manifest's JSON array for these entries.
[[nodiscard]] support::json::Value incoming_manifest(const std::vector<StagedEntry>& entries);

}  // namespace kestravon::mapped_sync
