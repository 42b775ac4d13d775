// inspect_files: the engine's look at the worktree's own files before they go to Git.
//
// It walks the worktree depth first without following any symbolic link, refuses everything
// Git should not be handed (links, special files, hard links, empty folders, non-portable or
// colliding paths, Git LFS pointer text, files over 5 GiB), refuses more than 10,000 files as
// TooManyFiles with their count (counting on up to 100,000 files once over the limit), and
// otherwise answers how many files there are and which reach the Git LFS threshold. It reads
// at most 64 bytes of each file and changes nothing. The top-level ".git" is skipped and the
// top-level ".gitattributes" only counted.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestravon/dev_sync/outcome.h"

namespace kestravon::dev_sync {

inline constexpr std::uint64_t largest_file = 5ULL * 1024 * 1024 * 1024;
inline constexpr std::uint64_t lfs_threshold = 10ULL * 1024 * 1024;
inline constexpr std::uint64_t attributes_size_limit = 1024 * 1024;
inline constexpr std::size_t longest_relative_path = 4096;
inline constexpr std::uint64_t most_files = 10000;
// How far a walk past `most_files` still counts before it stops with the count so far.
inline constexpr std::uint64_t most_files_counted = 10 * most_files;

struct InspectedFiles {
    std::uint64_t file_count = 0;
    std::uint64_t total_bytes = 0;      // of all the files counted
    std::set<std::string> large_files;  // byte order
    // Files that begin with the pointer line, when asked to collect them (counted as files).
    std::set<std::string> pointer_files;
};

// Whether a file holding Git LFS pointer text refuses the worktree (LfsUnavailable) or is
// collected, so that pointers an interrupted download left checked out can be repaired.
enum class PointerText { Refused, Collected };

// What the walks of one run read of each file's first bytes. A later walk reads a file again
// only when its status changed since: any write gives the file a newer change time, and a file
// is remembered only when its change time lies well before the read, so that a write in the
// same clock tick as the read (or within a coarse file system's timestamp step) cannot keep it.
class InspectionMemo {
  public:
    // How a file began when it was read.
    enum class Start { Other, PointerLine };

    struct Seen {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modified_ns = 0;
        std::int64_t changed_ns = 0;
        Start start = Start::Other;
    };

    // How the file began, when it is as it was when read.
    [[nodiscard]] std::optional<Start> start(const std::string& relative,
                                             const struct stat& st) const;
    // `read_at` is the wall clock taken before the file's bytes were read.
    void remember(const std::string& relative, const struct stat& st, Start start,
                  const struct timespec& read_at);
    // How a file began when an earlier reading found it with the identity `seen` holds: taken
    // as this run's own reading until that identity moves. Whoever vouches for it has made
    // sure that its times lay well before that reading, as remember() does.
    void vouch(const std::string& relative, const Seen& seen);

  private:
    std::unordered_map<std::string, Seen> seen_;
};

// `lfs_version_line` is the first line of a Git LFS pointer (42 bytes in production).
// With a memo, files it holds unchanged are not read again, and what is read is remembered.
[[nodiscard]] SyncExpected<InspectedFiles> inspect_files(
    const std::filesystem::path& root, std::string_view lfs_version_line,
    PointerText pointer_text = PointerText::Refused, InspectionMemo* memo = nullptr);

}  // namespace kestravon::dev_sync
