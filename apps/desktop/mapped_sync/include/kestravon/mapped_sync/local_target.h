// What the plan saw at a local file that a planned step may replace or remove, and what the
// step then did: a file the user changed after the plan is left as it is.
#pragma once

#include <optional>

#include "kestravon/mapped_sync/inventory.h"

namespace kestravon::mapped_sync {

// The local file a download may replace or a removal may remove, as the plan saw it; nothing
// when the plan saw no file there.
struct LocalTarget {
    std::optional<FileRecord> seen;
};

enum class Placement {
    Done,
    // The local file differs from what the plan saw: left as it is (a download's target, a
    // local removal's file), or left for a later run (an upload's source).
    LocalChanged,
};

}  // namespace kestravon::mapped_sync
