#include "kestravon/dev_sync/owned_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "kestravon/support/directory.h"
#include "kestravon/support/entropy.h"

namespace kestravon::dev_sync {
namespace {

constexpr const char* kLockName = "owner.lock";
constexpr const char* kLockInMaking = ".owner.lock.new";
constexpr std::size_t kRandomPart = 6;

// The owner lock of the folder open as `folder`: made and locked under a name nobody looks
// at, and only then given its own.
support::UniqueFd make_owner_lock(int folder) {
    support::UniqueFd lock(
        ::openat(folder, kLockInMaking, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::renameat(folder, kLockInMaking, folder, kLockName) != 0) {
        return {};
    }
    return lock;
}

}  // namespace

bool has_owned_folder_name(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kRandomPart) {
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

std::optional<OwnedFolder> OwnedFolder::create(const std::filesystem::path& parent,
                                               std::string_view prefix, OwnerLock lock) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto random = support::entropy::six_characters();
        if (!random) {
            return std::nullopt;
        }
        std::filesystem::path candidate = parent / (std::string(prefix) + *random);
        if (::mkdir(candidate.c_str(), 0700) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return std::nullopt;
        }
        OwnedFolder folder(std::move(candidate), {});
        if (::chmod(folder.path_.c_str(), 0700) != 0) {
            return std::nullopt;
        }
        if (lock == OwnerLock::Yes) {
            auto opened = support::open_directory(folder.path_, support::FollowLinks::No);
            if (!opened) {
                return std::nullopt;
            }
            folder.lock_ = make_owner_lock(opened->get());
            if (!folder.lock_) {
                return std::nullopt;
            }
        }
        return folder;
    }
    return std::nullopt;
}

OwnedFolder::OwnedFolder(OwnedFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}

OwnedFolder::~OwnedFolder() {
    remove();
}

void OwnedFolder::remove() {
    if (path_.empty()) {
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
    lock_.reset();  // only once the folder is gone, so that nobody takes it for abandoned
}

void remove_abandoned(const std::filesystem::path& parent, std::string_view prefix,
                      const std::function<void(const std::filesystem::path&)>& before_removal) {
    auto listing = support::open_directory(parent, support::FollowLinks::Yes);
    if (!listing) {
        return;
    }
    auto names = support::list_names(listing->get());
    if (!names) {
        return;
    }
    for (const std::string& name : *names) {
        if (!has_owned_folder_name(name, prefix)) {
            continue;
        }
        auto folder = support::open_subdirectory(listing->get(), name.c_str());
        struct stat st {};
        if (!folder || ::fstat(folder->get(), &st) != 0 || st.st_uid != ::getuid()) {
            continue;
        }
        support::UniqueFd lock(
            ::openat(folder->get(), kLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat lock_st {};
        if (!lock || ::fstat(lock.get(), &lock_st) != 0 || !S_ISREG(lock_st.st_mode) ||
            ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;  // no lock of ours, or its owner lives
        }
        const std::filesystem::path path = parent / name;
        if (before_removal) {
            before_removal(path);
        }
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

}  // namespace kestravon::dev_sync
