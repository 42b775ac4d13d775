// The two ways a tree is judged, shared by the entry points of tree_validation.cpp: the full
// validation, which lists and searches the whole tree (tree_full_validation.cpp), and the
// verdict derived from that of an earlier tree by looking only at what changed since
// (tree_incremental_validation.cpp), with the small readers of Git's answers both use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/dev_sync/git_runner.h"
#include "kestravon/dev_sync/outcome.h"
#include "kestravon/dev_sync/tree_validation.h"
#include "kestravon/dev_sync/tree_verdicts.h"
#include "kestravon/domain/path.h"
#include "kestravon/domain/portable.h"

namespace kestravon::dev_sync::detail {

inline constexpr std::uint64_t tree_entry_limit = 10000;

// Whether a size may be written with a leading "+", as a pointer's size may.
enum class LeadingPlus { Refused, Allowed };

[[nodiscard]] std::optional<std::uint64_t> parse_u64(std::string_view text, LeadingPlus plus);
// Enters a path of a tree into `names` as a file or a folder; false when it collides with one
// entered before, or is that very path again: a tree that names one entry twice (which Git's
// own checks refuse) leaves which of the two a checkout writes to chance.
[[nodiscard]] bool insert_new_entry(domain::PortableNamespace& names,
                                    const domain::RelativePath& path,
                                    domain::PortablePathKind kind);
// The "git grep" pattern of a pointer's first line.
[[nodiscard]] std::string pointer_pattern(std::string_view lfs_version_line);

// What the full validation learnt about a tree it accepted.
struct TreeFacts {
    std::vector<LfsPointer> pointers;  // in the order the search found them
    std::uint64_t entries = 0;
    bool no_large_blobs = true;
};

[[nodiscard]] SyncExpected<TreeFacts> full_validation(const GitRunner& runner,
                                                      const std::filesystem::path& worktree,
                                                      std::string_view tree_ish, LargeBlobs large,
                                                      std::string_view lfs_version_line);

// The verdict of `tree` from that of `base`, looking only at the paths that differ between
// them. Answers only for a tree that passes and holds no pointers; anything else (a change
// it does not judge, a failing rule, a pointer) is nothing, and the full validation decides
// with its own error.
[[nodiscard]] std::optional<TreeVerdict> incremental_verdict(
    const GitRunner& runner, const std::filesystem::path& worktree, const TreeVerdict& base,
    const std::string& tree, LargeBlobs large, std::string_view lfs_version_line);

}  // namespace kestravon::dev_sync::detail
