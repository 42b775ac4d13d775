// Checks on a folder the user picked as a sync root (a mapped folder or a linked source's
// folder).
//
// inspect_sync_root refuses folders that must never be synchronised: anything that is not a
// real directory (a symbolic link is refused even when it leads to one), the file-system root,
// the home folder, and the data root with everything inside it or above it. The data root is
// compared by the path it has or will have, so the check holds before it is first created. It
// reports the folder's canonical path and whether it held no entry at all.
//
// confirm_sync_root insists that a non-empty folder was confirmed by the user, then proves the
// folder writable by creating, flushing and removing a probe file
// ".kestravon-write-probe-<16 hex>".
#pragma once

#include <filesystem>

#include "kestravon/store/workspace_config.h"

namespace kestravon::store {

// UnsuitableSyncRoot for a refused folder; Io when the path cannot be examined or listed
// (a missing path is Io).
[[nodiscard]] WorkspaceResult<FolderCandidate> inspect_sync_root(
    const std::filesystem::path& picked, const std::filesystem::path& data_root);

// Whether the user confirmed using a folder that already holds entries.
enum class NonEmptyConfirmed { No, Yes };

// ConfirmationRequired (touching nothing), EntropyUnavailable or Io.
[[nodiscard]] WorkspaceResult<void> confirm_sync_root(const FolderCandidate& candidate,
                                                      NonEmptyConfirmed non_empty);

}  // namespace kestravon::store
