// Folders reached through descriptors.
//
// Every folder below a starting point is opened with O_NOFOLLOW | O_DIRECTORY, so a symbolic
// link swapped in after a check can never redirect a later step: the check and the use are the
// same open descriptor. Failures come back as the errno value and the call that failed.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/support/file_ops.h"
#include "kestravon/support/os_error.h"
#include "kestravon/support/unique_fd.h"

namespace kestravon::support {

// Opens a directory for use as a base of *at() calls. `follow` decides whether the last
// component may be a symbolic link.
enum class FollowLinks { No, Yes };
[[nodiscard]] std::expected<UniqueFd, OsError> open_directory(const std::filesystem::path& path,
                                                              FollowLinks follow);
[[nodiscard]] std::expected<UniqueFd, OsError> open_directory_at(int dir_fd, const char* name,
                                                                 FollowLinks follow);

// Opens a directory entry as a directory without following a symbolic link. A link or a
// non-directory gives ENOTDIR.
[[nodiscard]] std::expected<UniqueFd, OsError> open_subdirectory(int dir_fd, const char* name);

// The entry's own metadata (a symbolic link is not followed).
[[nodiscard]] std::expected<struct stat, OsError> lstat_at(int dir_fd, const char* name);

// Opens for reading the file named by `relative` ("/"-separated) beneath `base_fd`, following no
// symbolic link on the way or at the end, and without blocking on a pipe swapped in for it.
[[nodiscard]] std::expected<UniqueFd, OsError> open_file_beneath(int base_fd,
                                                                 std::string_view relative);

// What the directory says an entry is, without a stat of it: a hint read when the entry was
// listed (it may have been replaced since), and Unknown where the file system does not say.
enum class ListedKind { Directory, Regular, Other, Unknown };
struct ListedEntry {
    std::string name;
    ListedKind kind = ListedKind::Unknown;
};

// One pass over a directory's entries ("." and ".." left out).
class DirectoryListing {
  public:
    // Lists the directory open as `dir_fd` from its first entry; the caller keeps its own
    // descriptor.
    [[nodiscard]] static std::expected<DirectoryListing, OsError> open(int dir_fd);
    // Opens the folder (the last component a link only when `follow` allows) and lists it.
    [[nodiscard]] static std::expected<DirectoryListing, OsError> open(
        const std::filesystem::path& folder, FollowLinks follow);

    DirectoryListing(const DirectoryListing&) = delete;
    DirectoryListing& operator=(const DirectoryListing&) = delete;
    DirectoryListing(DirectoryListing&& other) noexcept;
    DirectoryListing& operator=(DirectoryListing&&) = delete;
    ~DirectoryListing();

    // The next name, nothing at the end, or the failed read.
    [[nodiscard]] std::expected<std::optional<std::string>, OsError> next();
    // next() with the entry's kind as the directory gives it.
    [[nodiscard]] std::expected<std::optional<ListedEntry>, OsError> next_entry();
    // The listed folder's descriptor, a base for *at() calls on its entries.
    [[nodiscard]] int fd() const;

  private:
    explicit DirectoryListing(DIR* dir) : dir_(dir) {}
    DIR* dir_;
};

// Every name in the directory open as `dir_fd`, read to the end before the caller acts on any:
// removing entries while a listing runs may make it skip some.
[[nodiscard]] std::expected<std::vector<std::string>, OsError> list_names(int dir_fd);

// list_names() with each entry's kind as the directory gives it.
[[nodiscard]] std::expected<std::vector<ListedEntry>, OsError> list_entries(int dir_fd);

// A folder the program keeps its own files in: created when missing (if asked), refused when it
// is not a real directory (a symbolic link included), opened without following a link and, if
// asked, made private to its owner (mode 0700) through that open descriptor, so that the mode
// never lands on whatever the path might name a moment later.
enum class CreateMissing { No, Yes };
enum class OwnerOnly { No, Yes };
// Whether a folder that another user owns is accepted: a folder in a place every user can write
// to (the temporary folder) may have been made by someone else before us.
enum class Ownership { AnyUser, ThisUser };

enum class FolderErrorKind {
    SymbolicLink,  // the path names a symbolic link
    NotDirectory,  // the path names something other than a directory
    OtherOwner,    // Ownership::ThisUser, and another user owns the folder
    Os,            // a system call failed; see `os`
};

struct FolderError {
    FolderErrorKind kind = FolderErrorKind::Os;
    OsError os;  // for the kinds other than Os: the call that saw it

    // A link or anything else that is not a real directory.
    [[nodiscard]] bool not_real_directory() const {
        return kind == FolderErrorKind::SymbolicLink || kind == FolderErrorKind::NotDirectory;
    }
};

// By path: missing folders are created with their parents (mode 0777 less the umask, before
// `owner_only` applies).
[[nodiscard]] std::expected<UniqueFd, FolderError> open_real_directory(
    const std::filesystem::path& folder, CreateMissing create, OwnerOnly owner_only,
    Ownership ownership = Ownership::AnyUser);

// By descriptor: the entry `name` of the folder open as `dir_fd`. A missing folder is made
// there alone (never its parents), private from the start (mode 0700).
[[nodiscard]] std::expected<UniqueFd, FolderError> open_real_directory_at(
    int dir_fd, const char* name, CreateMissing create, OwnerOnly owner_only,
    Ownership ownership = Ownership::AnyUser);

// Creates, checks, opens and makes private: the usual way into a state folder.
[[nodiscard]] inline std::expected<UniqueFd, FolderError> prepare_private_folder(
    const std::filesystem::path& folder, Ownership ownership = Ownership::AnyUser) {
    return open_real_directory(folder, CreateMissing::Yes, OwnerOnly::Yes, ownership);
}
[[nodiscard]] inline std::expected<UniqueFd, FolderError> prepare_private_folder_at(
    int dir_fd, const char* name, Ownership ownership = Ownership::AnyUser) {
    return open_real_directory_at(dir_fd, name, CreateMissing::Yes, OwnerOnly::Yes, ownership);
}

// Removes the entry `name` of the folder open as `dir_fd` and, when it is a folder, everything
// in it. No symbolic link is followed: a link is removed as itself. A name that is not there
// counts as removed. A folder whose mode keeps its owner from removing its entries is made
// writable first. Goes on past a failed entry, removes what it can, and answers the first
// failure. Every removal goes through `ops`.
[[nodiscard]] std::expected<void, OsError> remove_tree_at(int dir_fd, const char* name,
                                                          FileOps& ops = FileOps::system());

}  // namespace kestravon::support
