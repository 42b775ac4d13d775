// The index's hidden state as "git ls-files -v" reports it, read from the index file itself
// when the file leaves no doubt about what Git would answer.
//
// The engine refuses an index with entries that Git tags skip-worktree ("S"), unmerged ("M",
// one per stage) or assume-unchanged (a tag in lower case), and counts the entries otherwise.
// Asking Git costs a process at each of the several checks of a run. The file answers the same
// question when it is whole and plain: a matching SHA-1 checksum, version 2, 3 or 4, entries in
// Git's order with only the modes and flags Git writes, and only extensions that leave the
// entries and their flags alone. Anything else (a split or sparse index, an extension not known
// here, a torn or altered file) is left to Git.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kestravon::dev_sync {

struct IndexFlagsVerdict {
    std::uint64_t entries = 0;
    // Some entry is skip-worktree, unmerged or assume-unchanged.
    bool refused = false;

    bool operator==(const IndexFlagsVerdict&) const = default;
};

// A larger index is left to Git rather than held in memory whole.
inline constexpr std::uint64_t index_read_limit = 64ULL * 1024 * 1024;

// The verdict on the output of "git ls-files -v -z".
[[nodiscard]] IndexFlagsVerdict index_flags_of_listing(std::string_view listing);

// The verdict on the bytes of an index file; nothing when they leave any doubt.
[[nodiscard]] std::optional<IndexFlagsVerdict> index_flags_of_bytes(std::string_view bytes);

// The verdict on the index of the Git folder `git_dir`, read once from one descriptor: no
// entries when there is no index file; nothing when the index is not a regular file of one link
// and at most index_read_limit bytes, cannot be read, or leaves doubt.
[[nodiscard]] std::optional<IndexFlagsVerdict> read_index_flags(
    const std::filesystem::path& git_dir);

}  // namespace kestravon::dev_sync
