/*
 * Opens, lists and removes folders, mostly relative to an open descriptor, so that a step does not
 * depend on a path still leading to the same place. The open_real_directory functions check the
 * name first, open it without following a link, and then check the owner and set the mode through
 * the descriptor. list_names() and list_entries() drain a DirectoryListing. remove_tree_at() and
 * open_file_beneath() walk down a tree one name at a time, opening each folder from the one above
 * it.
 */
#include "kestravon/support/directory.h"
#include "kestravon/support/try.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

namespace kestravon::support {

std::expected<UniqueFd, OsError> open_directory_at(int dir_fd, const char* name,
                                                   FollowLinks follow) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (follow == FollowLinks::No) {
        // This covers the last component of the name; links in the folders before it are still
        // followed.
        flags |= O_NOFOLLOW;
    }
    UniqueFd fd(::openat(dir_fd, name, flags));
    if (!fd) {
        return std::unexpected(OsError::last("openat"));
    }
    return fd;
}

std::expected<UniqueFd, OsError> open_directory(const std::filesystem::path& path,
                                                FollowLinks follow) {
    // AT_FDCWD resolves a relative path from the working directory; an absolute path ignores it.
    return open_directory_at(AT_FDCWD, path.c_str(), follow);
}

std::expected<UniqueFd, OsError> open_subdirectory(int dir_fd, const char* name) {
    auto fd = open_directory_at(dir_fd, name, FollowLinks::No);
    // A link refused with ELOOP is reported as ENOTDIR, so callers see the same error as for any
    // other entry that is not a folder.
    if (!fd && fd.error().errno_value == ELOOP) {
        return std::unexpected(OsError{ENOTDIR, fd.error().operation});
    }
    return fd;
}

std::expected<struct stat, OsError> lstat_at(int dir_fd, const char* name) {
    struct stat st {};
    // The flag describes a link itself rather than its target. check_real_directory() and
    // remove_tree_at() rely on this to tell a link to a folder from a folder.
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(OsError::last("fstatat"));
    }
    return st;
}

std::expected<DirectoryListing, OsError> DirectoryListing::open(int dir_fd) {
    // fdopendir takes the descriptor it is given; the caller keeps its own.
    UniqueFd copy(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) {
        return std::unexpected(OsError::last("fcntl"));
    }
    // Until fdopendir succeeds the duplicate still belongs to `copy`, so a failure closes it.
    // Afterwards closedir will close it, and `copy` has to let go to avoid a second close.
    DIR* dir = ::fdopendir(copy.get());
    if (dir == nullptr) {
        return std::unexpected(OsError::last("fdopendir"));
    }
    (void)copy.release();
    // The duplicate shares its offset with the caller's descriptor: start from the beginning.
    ::rewinddir(dir);
    return DirectoryListing(dir);
}

std::expected<DirectoryListing, OsError> DirectoryListing::open(const std::filesystem::path& folder,
                                                                FollowLinks follow) {
    KESTRAVON_TRY(fd, open_directory(folder, follow));
    // No rewind is needed here: the descriptor was just opened and has an offset of its own, at
    // the start.
    DIR* dir = ::fdopendir(fd->get());
    if (dir == nullptr) {
        return std::unexpected(OsError::last("fdopendir"));
    }
    (void)fd->release();
    return DirectoryListing(dir);
}

std::expected<std::vector<std::string>, OsError> list_names(int dir_fd) {
    KESTRAVON_TRY(listing, DirectoryListing::open(dir_fd));
    std::vector<std::string> names;
    for (;;) {
        // An error partway returns the error alone; the names gathered so far are dropped.
        KESTRAVON_TRY(next, listing->next());
        // `next` is an expected around an optional: *next is empty at the end of the folder, and
        // **next is the name.
        if (!*next) {
            return names;
        }
        names.push_back(std::move(**next));
    }
}

std::expected<std::vector<ListedEntry>, OsError> list_entries(int dir_fd) {
    KESTRAVON_TRY(listing, DirectoryListing::open(dir_fd));
    std::vector<ListedEntry> entries;
    for (;;) {
        KESTRAVON_TRY(next, listing->next_entry());
        if (!*next) {
            return entries;
        }
        entries.push_back(std::move(**next));
    }
}

// The source is left with a null dir_, which its destructor skips, so the stream is closed once.
DirectoryListing::DirectoryListing(DirectoryListing&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)) {}

DirectoryListing::~DirectoryListing() {
    if (dir_ != nullptr) {
        ::closedir(dir_);
    }
}

std::expected<std::optional<std::string>, OsError> DirectoryListing::next() {
    KESTRAVON_TRY(next, next_entry());
    if (!*next) {
        return std::optional<std::string>{};
    }
    return std::optional<std::string>(std::move((*next)->name));
}

std::expected<std::optional<ListedEntry>, OsError> DirectoryListing::next_entry() {
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end.
        // Without this reset, an old errno value would turn a normal end into an error.
        errno = 0;
        const dirent* entry = ::readdir(dir_);
        if (entry == nullptr) {
            if (errno != 0) {
                return std::unexpected(OsError::last("readdir"));
            }
            return std::optional<ListedEntry>{};
        }
        std::string_view name(entry->d_name);
        // remove_tree_at() descends into the names listed here; with these two it would enter the
        // same folder again or climb to its parent.
        if (name == "." || name == "..") {
            continue;
        }
        ListedKind kind = ListedKind::Other;
        switch (entry->d_type) {
            case DT_DIR:
                kind = ListedKind::Directory;
                break;
            case DT_REG:
                kind = ListedKind::Regular;
                break;
            // Some file systems do not report a type. Unknown is kept apart from Other, which
            // stands for links, pipes, sockets and devices, so that a caller can tell when it has
            // to look for itself.
            case DT_UNKNOWN:
                kind = ListedKind::Unknown;
                break;
            default:
                break;
        }
        return std::optional<ListedEntry>(ListedEntry{std::string(name), kind});
    }
}

// The descriptor still belongs to dir_ and closes with the listing, so the caller must not close
// it.
int DirectoryListing::fd() const {
    return ::dirfd(dir_);
}

namespace {

FolderError refused_open(const OsError& os) {
    // Replaced by something else since the check before the open.
    switch (os.errno_value) {
        case ELOOP:
            return FolderError{FolderErrorKind::SymbolicLink, os};
        case ENOTDIR:
            return FolderError{FolderErrorKind::NotDirectory, os};
        default:
            return FolderError{FolderErrorKind::Os, os};
    }
}

// The checks and the mode that follow the open, through the open descriptor.
std::expected<UniqueFd, FolderError> finish_real_directory(UniqueFd dir, OwnerOnly owner_only,
                                                           Ownership ownership) {
    if (ownership == Ownership::ThisUser) {
        struct stat st {};
        if (::fstat(dir.get(), &st) != 0) {
            return std::unexpected(FolderError{FolderErrorKind::Os, OsError::last("fstat")});
        }
        // fstat succeeded here, so errno says nothing useful and EPERM is filled in by hand.
        if (st.st_uid != ::getuid()) {
            return std::unexpected(FolderError{FolderErrorKind::OtherOwner, {EPERM, "fstat"}});
        }
    }
    // This comes after the owner check, so when ThisUser is asked for, another user's folder is
    // refused before its mode is touched.
    if (owner_only == OwnerOnly::Yes && ::fchmod(dir.get(), 0700) != 0) {
        return std::unexpected(FolderError{FolderErrorKind::Os, OsError::last("fchmod")});
    }
    return dir;
}

// Gives the precise reason for a refusal before anything is opened; a missing entry comes out as
// Os with ENOENT. The answer can be outdated by the time of the open, which is why the callers
// still open with FollowLinks::No and pass a failure to refused_open().
std::expected<void, FolderError> check_real_directory(int dir_fd, const char* name) {
    auto st = lstat_at(dir_fd, name);
    if (!st) {
        return std::unexpected(FolderError{FolderErrorKind::Os, {st.error().errno_value, "lstat"}});
    }
    if (S_ISLNK(st->st_mode)) {
        return std::unexpected(FolderError{FolderErrorKind::SymbolicLink, {ELOOP, "lstat"}});
    }
    if (!S_ISDIR(st->st_mode)) {
        return std::unexpected(FolderError{FolderErrorKind::NotDirectory, {ENOTDIR, "lstat"}});
    }
    return {};
}

}  // namespace

std::expected<UniqueFd, FolderError> open_real_directory(const std::filesystem::path& folder,
                                                         CreateMissing create, OwnerOnly owner_only,
                                                         Ownership ownership) {
    if (create == CreateMissing::Yes) {
        std::error_code ec;
        // Creates missing parents too; a folder that already exists leaves ec clear.
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            return std::unexpected(
                FolderError{FolderErrorKind::Os, OsError{ec.value(), "create_directories"}});
        }
    }
    KESTRAVON_TRY(check_real_directory(AT_FDCWD, folder.c_str()));
    auto dir = open_directory(folder, FollowLinks::No);
    if (!dir) {
        return std::unexpected(refused_open(dir.error()));
    }
    return finish_real_directory(std::move(*dir), owner_only, ownership);
}

std::expected<UniqueFd, FolderError> open_real_directory_at(int dir_fd, const char* name,
                                                            CreateMissing create,
                                                            OwnerOnly owner_only,
                                                            Ownership ownership) {
    // Creates a single level, unlike open_real_directory(). EEXIST is let through whatever the
    // entry is, because check_real_directory() looks at it next.
    if (create == CreateMissing::Yes && ::mkdirat(dir_fd, name, 0700) != 0 && errno != EEXIST) {
        return std::unexpected(FolderError{FolderErrorKind::Os, OsError::last("mkdirat")});
    }
    KESTRAVON_TRY(check_real_directory(dir_fd, name));
    auto dir = open_directory_at(dir_fd, name, FollowLinks::No);
    if (!dir) {
        return std::unexpected(refused_open(dir.error()));
    }
    return finish_real_directory(std::move(*dir), owner_only, ownership);
}

std::expected<void, OsError> remove_tree_at(int dir_fd, const char* name, FileOps& ops) {
    auto st = lstat_at(dir_fd, name);
    if (!st) {
        if (st.error().errno_value == ENOENT) {
            // An entry that is already gone counts as removed, so the call can be repeated.
            return {};
        }
        return std::unexpected(st.error());
    }
    // A link ends up here even when it points to a folder: the link goes and its target stays.
    if (!S_ISDIR(st->st_mode)) {
        return ops.unlink_at(dir_fd, name, 0);
    }
    KESTRAVON_TRY(sub, open_directory_at(dir_fd, name, FollowLinks::No));
    // Entries of a folder without write permission cannot be removed, even by its owner.
    (void)::fchmod(sub->get(), 0700);
    // Names first, removals after: removing entries while a listing runs may make it skip some.
    KESTRAVON_TRY(names, list_names(sub->get()));
    // A failure does not stop the loop, so the rest of the folder is still removed. The first
    // error is kept because later ones often just follow from it: if a file inside fails with
    // EACCES, removing its folder then fails with ENOTEMPTY, and EACCES is what the caller gets.
    std::optional<OsError> first_failure;
    for (const std::string& entry : *names) {
        if (auto removed = remove_tree_at(sub->get(), entry.c_str(), ops);
            !removed && !first_failure) {
            first_failure = removed.error();
        }
    }
    if (auto removed = ops.unlink_at(dir_fd, name, AT_REMOVEDIR); !removed && !first_failure) {
        first_failure = removed.error();
    }
    if (first_failure) {
        return std::unexpected(*first_failure);
    }
    return {};
}

// Walks `relative` one component at a time, refusing a link at each. For "a/b/c" it opens a from
// base_fd, b from a, and then c as the file. base_fd stays the caller's and is not closed.
std::expected<UniqueFd, OsError> open_file_beneath(int base_fd, std::string_view relative) {
    UniqueFd current;
    int dir = base_fd;
    for (;;) {
        std::size_t slash = relative.find('/');
        std::string name(relative.substr(0, slash));
        if (slash == std::string_view::npos) {
            UniqueFd file(::openat(dir, name.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
            if (!file) {
                return std::unexpected(OsError::last("openat"));
            }
            // O_NONBLOCK kept a swapped-in pipe from blocking the open; reads of a regular
            // file do not need it.
            int flags = ::fcntl(file.get(), F_GETFL);
            // If the flags cannot be read, the file is still returned, with O_NONBLOCK left on.
            if (flags >= 0) {
                (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
            }
            return file;
        }
        KESTRAVON_TRY(next, open_subdirectory(dir, name.c_str()));
        // The previous folder is given up only now, after the next one was opened from it. `dir`
        // merely borrows the number, so it must be set again after each move.
        current = std::move(*next);
        dir = current.get();
        relative.remove_prefix(slash + 1);
    }
}

}  // namespace kestravon::support
