// Tree validation verdicts remembered per tree id, so that a run does not list and search the
// same tree again. The verdict of a tree depends only on its id and the pointer version line,
// so a file from another worktree is harmless; a file that does not read back exactly as this
// module writes it is ignored whole, and the full validation runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestravon::dev_sync {

// A tree that passed validation.
struct TreeVerdict {
    std::string tree;  // 40 lowercase hexadecimal digits
    std::uint64_t entries = 0;
    bool has_lfs = false;
    // No blob of the tree reaches the large-file threshold, so it passes with large blobs
    // refused too. False when that is not known.
    bool no_large_blobs = false;

    friend bool operator==(const TreeVerdict&, const TreeVerdict&) = default;
};

// At most this many trees are remembered; the oldest go first.
inline constexpr std::size_t remembered_tree_limit = 64;

// The file in the worktree's Git folder that holds the verdicts.
[[nodiscard]] std::filesystem::path tree_verdict_file(const std::filesystem::path& worktree);

[[nodiscard]] std::string render_tree_verdicts(const std::vector<TreeVerdict>& verdicts,
                                               std::string_view lfs_version_line);
// Nothing when the text is not exactly what render_tree_verdicts writes for that line.
[[nodiscard]] std::optional<std::vector<TreeVerdict>> parse_tree_verdicts(
    std::string_view text, std::string_view lfs_version_line);

// Oldest first. Empty when the file is missing, unreadable, damaged or foreign.
[[nodiscard]] std::vector<TreeVerdict> load_tree_verdicts(const std::filesystem::path& worktree,
                                                          std::string_view lfs_version_line);
// Adds (or moves to the newest place) one verdict and rewrites the file atomically. A failure
// to write only costs the next validation its shortcut, so it is not reported.
void remember_tree_verdict(const std::filesystem::path& worktree, std::string_view lfs_version_line,
                           const TreeVerdict& verdict);

}  // namespace kestravon::dev_sync
