// Descriptor-relative steps of the copies, the removals and staging that the support
// library's directory module does not cover: the lexical split of paths below a root, opening a
// file beneath a folder, and the mapped sync's own private folders made and removed, all without
// following a symbolic link.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "kestravon/mapped_sync/errors.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/os_error.h"
#include "kestravon/support/unique_fd.h"

namespace kestravon::mapped_sync::detail {

// The components of a path without the empty one a trailing separator leaves.
[[nodiscard]] std::vector<std::filesystem::path> components(const std::filesystem::path& path);
// The components of `path` below `root`, or nothing when `path` does not start with every
// component of `root`. Equal paths give an empty list. Purely lexical.
[[nodiscard]] std::optional<std::vector<std::filesystem::path>> strip_root(
    const std::filesystem::path& root, const std::filesystem::path& path);
// A name that is neither ".", "..", empty nor a root.
[[nodiscard]] bool is_plain_name(const std::filesystem::path& component);
// The same path, or one a folder the other lies in. Purely lexical.
[[nodiscard]] bool one_holds_the_other(const std::filesystem::path& a,
                                       const std::filesystem::path& b);

// The modification time in nanoseconds since the epoch.
[[nodiscard]] std::int64_t modified_ns(const struct stat& st);

// Makes `folder` (with its parents) unless it is there, and private; a link or other entry in
// its place is the workspace's unsafe state.
[[nodiscard]] MappedSyncResultOf<void> ensure_private_folder(const std::filesystem::path& folder);

// Removes `folder` and everything in it, following no link in it; a folder that is not there
// counts as removed.
[[nodiscard]] MappedSyncResultOf<void> remove_folder(const std::filesystem::path& folder);

}  // namespace kestravon::mapped_sync::detail
