// Tree validation verdicts remembered per tree id, so that a run does not list and search the
// same tree again, and the tree of each commit a run made or checked, so that a later run does
// not ask Git for it again. The verdict of a tree depends only on its id and the pointer version
// line, and a commit names one tree for good, so a file from another worktree is harmless; a
// file that does not read back exactly as this module writes it is ignored whole, and Git is
// asked and the full validation runs.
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

// The tree a commit names.
struct CommitTree {
    std::string commit;  // 40 lowercase hexadecimal digits
    std::string tree;    // the same

    friend bool operator==(const CommitTree&, const CommitTree&) = default;
};

struct RememberedTrees {
    std::vector<TreeVerdict> verdicts;  // oldest first
    std::vector<CommitTree> commits;    // oldest first

    friend bool operator==(const RememberedTrees&, const RememberedTrees&) = default;
};

// At most this many trees, and as many commits, are remembered; the oldest go first.
inline constexpr std::size_t remembered_tree_limit = 64;

// The file in the worktree's Git folder that holds the verdicts.
[[nodiscard]] std::filesystem::path tree_verdict_file(const std::filesystem::path& worktree);

[[nodiscard]] std::string render_remembered_trees(const RememberedTrees& remembered,
                                                  std::string_view lfs_version_line);
// Nothing when the text is not exactly what render_remembered_trees writes for that line (a
// file of the first form, which held verdicts only, is read too).
[[nodiscard]] std::optional<RememberedTrees> parse_remembered_trees(
    std::string_view text, std::string_view lfs_version_line);
// The forms above with verdicts only.
[[nodiscard]] std::string render_tree_verdicts(const std::vector<TreeVerdict>& verdicts,
                                               std::string_view lfs_version_line);
[[nodiscard]] std::optional<std::vector<TreeVerdict>> parse_tree_verdicts(
    std::string_view text, std::string_view lfs_version_line);

// Empty when the file is missing, unreadable, damaged or foreign.
[[nodiscard]] RememberedTrees load_remembered_trees(const std::filesystem::path& worktree,
                                                    std::string_view lfs_version_line);
[[nodiscard]] std::vector<TreeVerdict> load_tree_verdicts(const std::filesystem::path& worktree,
                                                          std::string_view lfs_version_line);
// The remembered tree of `commit` (any case), if any.
[[nodiscard]] std::optional<std::string> remembered_commit_tree(const RememberedTrees& remembered,
                                                                std::string_view commit);
// Adds (or moves to the newest place) one verdict, and the tree of a commit when one is given,
// and rewrites the file atomically. A failure to write only costs a later run its shortcut, so
// it is not reported.
void remember_tree_verdict(const std::filesystem::path& worktree, std::string_view lfs_version_line,
                           const TreeVerdict& verdict,
                           const std::optional<CommitTree>& commit = std::nullopt);
// The same for the tree of a commit alone; nothing is written when it is remembered already.
void remember_commit_tree(const std::filesystem::path& worktree, std::string_view lfs_version_line,
                          const CommitTree& commit);

}  // namespace kestravon::dev_sync
