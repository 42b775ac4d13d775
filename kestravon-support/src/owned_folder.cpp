#include "kestravon/support/owned_folder.h"
#include "kestravon/support/try.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kestravon::support {
namespace {

constexpr const char* kLockName = "owner.lock";
constexpr const char* kLockInMaking = ".owner.lock.new";
constexpr std::size_t kRandomLetters = 6;
constexpr int kNameAttempts = 8;

// The owner lock of the folder open as `folder`: made and locked under a name nobody looks
// at, and only then given its own.
std::expected<UniqueFd, OsError> make_owner_lock(int folder) {
    UniqueFd lock(
        ::openat(folder, kLockInMaking, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) {
        return std::unexpected(OsError::last("openat"));
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        return std::unexpected(OsError::last("flock"));
    }
    if (::renameat(folder, kLockInMaking, folder, kLockName) != 0) {
        return std::unexpected(OsError::last("renameat"));
    }
    return lock;
}

}  // namespace

std::expected<FreshFolder, OsError> create_fresh_folder_at(int dir_fd, std::string_view prefix,
                                                           RandomPart random) {
    if (random == RandomPart::None) {
        return std::unexpected(OsError{EINVAL, "mkdirat"});
    }
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        KESTRAVON_TRY(drawn, random_part(random));
        std::string name = std::string(prefix) + *drawn;
        if (::mkdirat(dir_fd, name.c_str(), 0700) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return std::unexpected(OsError::last("mkdirat"));
        }
        // The creation mode is filtered by the umask; the folder's must be exact.
        auto folder =
            open_real_directory_at(dir_fd, name.c_str(), CreateMissing::No, OwnerOnly::Yes);
        if (!folder) {
            (void)::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
            return std::unexpected(folder.error().os);
        }
        return FreshFolder{std::move(name), std::move(*folder)};
    }
    return std::unexpected(OsError{EEXIST, "mkdirat"});
}

std::expected<OwnedFolder, OsError> OwnedFolder::create(const std::filesystem::path& parent,
                                                        std::string_view prefix,
                                                        const OwnedFolderOptions& options) {
    KESTRAVON_TRY(parent_fd, open_directory(parent, options.parent_links));
    KESTRAVON_TRY(fresh, create_fresh_folder_at(parent_fd->get(), prefix, options.random));
    std::filesystem::path path = parent / fresh->name;
    OwnedFolder folder(std::move(path), std::move(*parent_fd), std::move(*fresh));
    if (options.lock == OwnerLock::Yes) {
        KESTRAVON_TRY(lock, make_owner_lock(folder.fd()));
        folder.lock_ = std::move(*lock);
    }
    return folder;
}

OwnedFolder::~OwnedFolder() {
    remove();
}

void OwnedFolder::remove() {
    if (!parent_) {
        return;
    }
    folder_.reset();
    (void)remove_tree_at(parent_.get(), name_.c_str());
    parent_.reset();
    lock_.reset();  // only once the folder is gone, so that nobody takes it for abandoned
}

std::filesystem::path OwnedFolder::release() {
    folder_.reset();
    parent_.reset();
    lock_.reset();
    return path_;
}

bool has_owned_folder_name(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kRandomLetters) {
        return false;
    }
    for (char c : name.substr(prefix.size())) {
        const bool alphanumeric =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alphanumeric) {
            return false;
        }
    }
    return true;
}

void remove_abandoned(const std::filesystem::path& parent, std::string_view prefix,
                      const std::function<void(const std::filesystem::path&)>& before_removal) {
    auto listing = open_directory(parent, FollowLinks::Yes);
    if (!listing) {
        return;
    }
    auto names = list_names(listing->get());
    if (!names) {
        return;
    }
    for (const std::string& name : *names) {
        if (!has_owned_folder_name(name, prefix)) {
            continue;
        }
        auto folder = open_subdirectory(listing->get(), name.c_str());
        struct stat st {};
        if (!folder || ::fstat(folder->get(), &st) != 0 || st.st_uid != ::getuid()) {
            continue;
        }
        UniqueFd lock(
            ::openat(folder->get(), kLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat lock_st {};
        if (!lock || ::fstat(lock.get(), &lock_st) != 0 || !S_ISREG(lock_st.st_mode) ||
            ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;  // no lock of ours, or its owner lives
        }
        if (before_removal) {
            before_removal(parent / name);
        }
        (void)remove_tree_at(listing->get(), name.c_str());
    }
}

}  // namespace kestravon::support
