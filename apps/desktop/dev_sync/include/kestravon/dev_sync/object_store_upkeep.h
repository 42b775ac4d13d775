// Upkeep of a worktree's object store before a push and at the end of a successful run.
//
// Every run passes "gc.auto=0" to Git, so that no automatic gc starts inside a fetch or a merge
// and leaves lock files behind; without upkeep every snapshot and fetch would add loose objects
// until the object store outgrows the metadata check and the project could never sync again.
// So, under the worktree lock and in the foreground, loose objects past a threshold are packed
// and the unreachable ones older than two weeks pruned. Everything reachable from a reference,
// a reflog (the stash included) or the index stays.
#pragma once

#include <cstdint>
#include <string_view>

#include "kestravon/dev_sync/engine_settings.h"
#include "kestravon/dev_sync/outcome.h"

namespace kestravon::dev_sync {

// The number of loose objects that "count-objects -v" reports.
[[nodiscard]] SyncExpected<std::uint64_t> loose_object_count(const RunContext& run);

// Packs and prunes when at least the run's `loose_object_threshold` loose objects exist; true
// when it did.
[[nodiscard]] SyncExpected<bool> pack_loose_objects(const RunContext& run);

// The "count: <n>" line of "count-objects -v".
[[nodiscard]] SyncExpected<std::uint64_t> parse_loose_object_count(std::string_view output);

}  // namespace kestravon::dev_sync
