// inspect_files: the engine's look at the worktree's own files before they go to Git.
//
// It walks the worktree depth first without following any symbolic link, refuses everything
// Git should not be handed (links, special files, hard links, empty folders, non-portable or
// colliding paths, Git LFS pointer text, files over 5 GiB, more than 10,000 files), and
// otherwise answers how many files there are and which reach the Git LFS threshold. It reads
// at most 64 bytes of each file and changes nothing. The top-level ".git" is skipped and the
// top-level ".gitattributes" only counted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "kestravon/dev_sync/outcome.h"

namespace kestravon::dev_sync {

inline constexpr std::uint64_t largest_file = 5ULL * 1024 * 1024 * 1024;
inline constexpr std::uint64_t lfs_threshold = 10ULL * 1024 * 1024;
inline constexpr std::uint64_t attributes_size_limit = 1024 * 1024;
inline constexpr std::size_t longest_relative_path = 4096;
inline constexpr std::uint64_t most_files = 10000;

struct InspectedFiles {
    std::uint64_t file_count = 0;
    std::set<std::string> large_files;  // byte order
    // Files that begin with the pointer line, when asked to collect them (counted as files).
    std::set<std::string> pointer_files;
};

// Whether a file holding Git LFS pointer text refuses the worktree (LfsUnavailable) or is
// collected, so that pointers an interrupted download left checked out can be repaired.
enum class PointerText { Refused, Collected };

// `lfs_version_line` is the first line of a Git LFS pointer (42 bytes in production).
[[nodiscard]] SyncExpected<InspectedFiles> inspect_files(
    const std::filesystem::path& root, std::string_view lfs_version_line,
    PointerText pointer_text = PointerText::Refused);

}  // namespace kestravon::dev_sync
