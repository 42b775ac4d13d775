// The file operations through which a mapped sync carries out its plan.
//
//   copy_file_atomic            a verified copy: a private temporary file beside the target is
//                               filled from the source, flushed, compared with the source by
//                               SHA-256 and only then renamed over the target (which ends with
//                               mode 0600). A source that changed during the copy leaves the
//                               target untouched and fails with WorkspaceStateUnsafe.
//   copy_file_atomic_under_root the same copy, confined below a root folder: every folder from
//                               the root down must be a real directory (missing ones are
//                               created one at a time), and the target must lie below the root.
//   remove_file_under_root      removes one regular file below a root, then prunes the folders
//                               the removal left empty (never the root itself).
//
// None of them writes through, replaces or removes a symbolic link. Every step after the first
// folder is taken relative to the descriptor of the folder above it, opened without following
// links, so a link swapped in after a check cannot redirect the write or the removal. Folders a
// failed copy created are removed again, so a failed copy leaves no empty folders behind.
#pragma once

#include <filesystem>

#include "kestravon/mapped_sync/errors.h"

namespace kestravon::mapped_sync {

[[nodiscard]] MappedSyncResultOf<void> copy_file_atomic(const std::filesystem::path& source,
                                                        const std::filesystem::path& target);

[[nodiscard]] MappedSyncResultOf<void> copy_file_atomic_under_root(
    const std::filesystem::path& source, const std::filesystem::path& target,
    const std::filesystem::path& root);

[[nodiscard]] MappedSyncResultOf<void> remove_file_under_root(const std::filesystem::path& file,
                                                              const std::filesystem::path& root);

// Removes `folder` and then each parent folder while it is empty, stopping at the first folder
// that is not empty and never removing `root`.
[[nodiscard]] MappedSyncResultOf<void> prune_empty_directories_under_root(
    const std::filesystem::path& folder, const std::filesystem::path& root);

}  // namespace kestravon::mapped_sync
