// The managed Git LFS block at the end of the worktree's top-level ".gitattributes".
//
// ensure_lfs_attributes rebuilds the block whole from the current set of large files: one
// "filter=lfs" line per file, framed by the begin and end marker lines. Everything outside the
// block belongs to the user and keeps its order; the block always ends the file. Misplaced,
// repeated or unclosed markers refuse the whole operation and leave the file as it was; an
// unchanged text is not rewritten; a changed one is replaced atomically.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kestravon/dev_sync/outcome.h"

namespace kestravon::dev_sync {

inline constexpr std::string_view lfs_block_begin = "# Kestravon Git LFS begin (managed)";
inline constexpr std::string_view lfs_block_end = "# Kestravon Git LFS end (managed)";

// The attribute pattern that matches exactly this relative path, anchored at the repository
// root with a leading "/"; nothing when the path holds a control character. A "!" that begins
// the path is escaped as well.
[[nodiscard]] std::optional<std::string> lfs_pattern(std::string_view relative_path);

// The new ".gitattributes" text for `existing`, or the refusal.
[[nodiscard]] SyncExpected<std::string> lfs_attributes_text(std::string_view existing,
                                                            const std::set<std::string>& large);

[[nodiscard]] SyncExpected<void> ensure_lfs_attributes(const std::filesystem::path& worktree,
                                                       const std::set<std::string>& large_files);

}  // namespace kestravon::dev_sync
