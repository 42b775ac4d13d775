// Validation of a Git tree before the engine checks it out, moves to it, commits or pushes it:
// only plain blobs, portable non-colliding paths, bounded sizes and counts, and Git LFS
// pointers only in their exact form. validate_tree answers whether the tree holds pointers,
// so callers fetch and check out LFS content only when there is some.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/dev_sync/git_runner.h"
#include "kestravon/dev_sync/outcome.h"
#include "kestravon/domain/path.h"

namespace kestravon::dev_sync {

enum class LargeBlobs { Allowed, Refused };

// The id of the tree without entries, the same in every repository.
inline constexpr std::string_view empty_tree_id = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// One Git LFS pointer of a tree.
struct LfsPointer {
    std::string path;
    std::string oid;  // 64 lowercase hexadecimal digits
    std::uint64_t size = 0;

    friend bool operator==(const LfsPointer&, const LfsPointer&) = default;
};

// Besides the rules of the entries and paths, validate_tree refuses (UnsafeFile) a root
// ".gitattributes" that sends itself through the large-file filter and pointers that the
// tree's attribute files do not send through it: the engine could not commit the one and
// would leave the other as pointer text in the worktree.
[[nodiscard]] SyncExpected<bool> validate_tree(const GitRunner& runner,
                                               const std::filesystem::path& worktree,
                                               std::string_view tree_ish, LargeBlobs large,
                                               std::string_view lfs_version_line);
// The tree of the commit named by the object id `commit` (lower-case), from what this run or an
// earlier one learned, else asked of Git and remembered; nothing when Git cannot say.
[[nodiscard]] std::optional<std::string> commit_tree(const GitRunner& runner,
                                                     const std::filesystem::path& worktree,
                                                     std::string_view commit,
                                                     std::string_view lfs_version_line);
// The pointers of a tree that passes validate_tree (large blobs allowed).
[[nodiscard]] SyncExpected<std::vector<LfsPointer>> tree_lfs_pointers(
    const GitRunner& runner, const std::filesystem::path& worktree, std::string_view tree_ish,
    std::string_view lfs_version_line);
[[nodiscard]] SyncExpected<domain::RelativePath> validate_git_path(std::string_view path);
[[nodiscard]] SyncExpected<void> validate_lfs_pointer(std::string_view content,
                                                      std::string_view path,
                                                      std::string_view lfs_version_line);
[[nodiscard]] SyncExpected<std::uint64_t> tree_file_count(const GitRunner& runner,
                                                          const std::filesystem::path& worktree,
                                                          std::string_view tree_ish,
                                                          std::string_view lfs_version_line);

}  // namespace kestravon::dev_sync
