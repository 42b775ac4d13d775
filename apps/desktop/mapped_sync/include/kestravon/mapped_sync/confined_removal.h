// The removals through which a mapped sync carries out its planned deletions, confined below a
// root folder.
//
//   remove_file_under_root      removes one regular file below a root, then prunes the folders
//                               the removal left empty (never the root itself).
//
// No removal removes or follows a symbolic link: every folder from the root down must be a
// real directory, each opened relative to the descriptor of the one above it without following
// links, so a link swapped in after a check cannot redirect the removal. Just before a local
// removal, the local file is compared with what the plan saw; a file the user changed meanwhile
// is left alone.
#pragma once

#include <filesystem>

#include "kestravon/mapped_sync/errors.h"
#include "kestravon/mapped_sync/local_target.h"
#include "kestravon/support/file_ops.h"

namespace kestravon::mapped_sync {

[[nodiscard]] MappedSyncResultOf<void> remove_file_under_root(
    const std::filesystem::path& file, const std::filesystem::path& root,
    support::FileOps& ops = support::FileOps::system());

// A local removal that removes only the file the plan saw.
[[nodiscard]] MappedSyncResultOf<Placement> remove_local_file_under_root(
    const std::filesystem::path& file, const std::filesystem::path& root,
    const LocalTarget& expected, support::FileOps& ops = support::FileOps::system());

// Removes `folder` and then each parent folder while it is empty, stopping at the first folder
// that is not empty and never removing `root`.
[[nodiscard]] MappedSyncResultOf<void> prune_empty_directories_under_root(
    const std::filesystem::path& folder, const std::filesystem::path& root);

}  // namespace kestravon::mapped_sync
