// Descriptor-relative file-system steps shared by the inventory, the copies, the removals and
// staging. Every folder below a starting point is opened with O_NOFOLLOW | O_DIRECTORY, so a
// symbolic link swapped in after a check can never redirect a later step: the check and the
// use are the same open descriptor.
//
// Functions return the errno value of a failure; callers map it to their MappedSyncError.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

[[nodiscard]] std::expected<struct stat, int> lstat_at(int dir_fd, const char* name);
// Opens a directory entry as a directory without following a symbolic link. A link or a
// non-directory gives ENOTDIR.
[[nodiscard]] std::expected<support::UniqueFd, int> open_subdirectory(int dir_fd, const char* name);

// One pass over a directory's entries ("." and ".." left out), from its own descriptor.
class DirectoryListing {
  public:
    [[nodiscard]] static std::expected<DirectoryListing, int> open(int dir_fd);
    DirectoryListing(const DirectoryListing&) = delete;
    DirectoryListing& operator=(const DirectoryListing&) = delete;
    DirectoryListing(DirectoryListing&& other) noexcept;
    DirectoryListing& operator=(DirectoryListing&&) = delete;
    ~DirectoryListing();

    // The next name, nothing at the end, or the errno of a failed read.
    [[nodiscard]] std::expected<std::optional<std::string>, int> next();

  private:
    explicit DirectoryListing(DIR* dir) : dir_(dir) {}
    DIR* dir_;
};

// SHA-256 of everything readable from the descriptor's current position, in 64 KiB reads, as
// 64 lowercase hexadecimal digits.
[[nodiscard]] std::expected<std::string, int> sha256_of_fd(int fd);

// Opens for reading the file named by `relative` ("/"-separated) beneath `base_fd`, following no
// symbolic link on the way or at the end.
[[nodiscard]] std::expected<support::UniqueFd, int> open_file_beneath(int base_fd,
                                                                      std::string_view relative);

// Removes a directory and everything in it; links inside are removed, never followed.
[[nodiscard]] int remove_tree_at(int dir_fd, const char* name);

}  // namespace kestravon::mapped_sync::detail
