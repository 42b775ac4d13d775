#include "kestravon/support/directory.h"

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
    return open_directory_at(AT_FDCWD, path.c_str(), follow);
}

std::expected<UniqueFd, OsError> open_subdirectory(int dir_fd, const char* name) {
    auto fd = open_directory_at(dir_fd, name, FollowLinks::No);
    if (!fd && fd.error().errno_value == ELOOP) {
        return std::unexpected(OsError{ENOTDIR, fd.error().operation});
    }
    return fd;
}

std::expected<struct stat, OsError> lstat_at(int dir_fd, const char* name) {
    struct stat st {};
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
    auto fd = open_directory(folder, follow);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    DIR* dir = ::fdopendir(fd->get());
    if (dir == nullptr) {
        return std::unexpected(OsError::last("fdopendir"));
    }
    (void)fd->release();
    return DirectoryListing(dir);
}

std::expected<std::vector<std::string>, OsError> list_names(int dir_fd) {
    auto listing = DirectoryListing::open(dir_fd);
    if (!listing) {
        return std::unexpected(listing.error());
    }
    std::vector<std::string> names;
    for (;;) {
        auto next = listing->next();
        if (!next) {
            return std::unexpected(next.error());
        }
        if (!*next) {
            return names;
        }
        names.push_back(std::move(**next));
    }
}

DirectoryListing::DirectoryListing(DirectoryListing&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)) {}

DirectoryListing::~DirectoryListing() {
    if (dir_ != nullptr) {
        ::closedir(dir_);
    }
}

std::expected<std::optional<std::string>, OsError> DirectoryListing::next() {
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir_);
        if (entry == nullptr) {
            if (errno != 0) {
                return std::unexpected(OsError::last("readdir"));
            }
            return std::optional<std::string>{};
        }
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        return std::optional<std::string>(std::string(name));
    }
}

int DirectoryListing::fd() const {
    return ::dirfd(dir_);
}

std::expected<UniqueFd, FolderError> open_real_directory(const std::filesystem::path& folder,
                                                         CreateMissing create,
                                                         OwnerOnly owner_only) {
    if (create == CreateMissing::Yes) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            return std::unexpected(
                FolderError{FolderErrorKind::Os, OsError{ec.value(), "create_directories"}});
        }
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        return std::unexpected(FolderError{FolderErrorKind::Os, OsError::last("lstat")});
    }
    if (S_ISLNK(st.st_mode)) {
        return std::unexpected(FolderError{FolderErrorKind::SymbolicLink, {ELOOP, "lstat"}});
    }
    if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(FolderError{FolderErrorKind::NotDirectory, {ENOTDIR, "lstat"}});
    }
    auto dir = open_directory(folder, FollowLinks::No);
    if (!dir) {
        // Replaced by something else since the check above.
        switch (dir.error().errno_value) {
            case ELOOP:
                return std::unexpected(FolderError{FolderErrorKind::SymbolicLink, dir.error()});
            case ENOTDIR:
                return std::unexpected(FolderError{FolderErrorKind::NotDirectory, dir.error()});
            default:
                return std::unexpected(FolderError{FolderErrorKind::Os, dir.error()});
        }
    }
    if (owner_only == OwnerOnly::Yes && ::fchmod(dir->get(), 0700) != 0) {
        return std::unexpected(FolderError{FolderErrorKind::Os, OsError::last("fchmod")});
    }
    return std::move(*dir);
}

}  // namespace kestravon::support
