#include "kestravon/support/owned_folder.h"
#include "kestravon/support/try.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace kestravon::support {
namespace {

constexpr const char* kLockName = "owner.lock";
constexpr const char* kLockInMaking = ".owner.lock.new";
constexpr std::size_t kRandomLetters = 6;
constexpr int kNameAttempts = 8;
// The sweep lock is held exclusively for a few system calls, and a maker that gives up on its
// shared hold fails its caller: makers wait long. A sweep that gives up on the exclusive hold only
// leaves the folders without a lock to a later one.
constexpr auto kSharedWait = std::chrono::milliseconds(10'000);
constexpr auto kExclusiveWait = std::chrono::milliseconds(2'000);

// The owner lock of the folder open as `folder`: made and locked under a name nobody looks
// at, and only then given its own.
std::expected<LockFile, OsError> make_owner_lock(int folder, FileOps& ops) {
    KESTRAVON_TRY(lock, LockFile::open_at(folder, kLockInMaking, LockFileCreation::Fresh,
                                          LockFileOwner::ThisUser));
    KESTRAVON_TRY(lock->hold(LockMode::Exclusive));
    KESTRAVON_TRY(ops.rename_at(folder, kLockInMaking, folder, kLockName));
    return lock;
}

// The sweep lock at `file`, opened for this holder alone and held in `mode`; dropping it lets it
// go.
std::expected<LockFile, OsError> hold_sweep_lock(const std::filesystem::path& file, LockMode mode) {
    KESTRAVON_TRY(lock, LockFile::open(file, LockFileCreation::IfMissing, LockFileOwner::ThisUser));
    KESTRAVON_TRY(lock->hold(mode, mode == LockMode::Exclusive ? kExclusiveWait : kSharedWait));
    return lock;
}

// The owner lock of the folder open as `folder`, taken by a sweep: its own lock when it is free;
// when it has none and nobody can be making or removing it (`alone`), one the sweep makes.
std::optional<LockFile> claim_for_sweep(int folder, bool alone) {
    auto lock = LockFile::open_at(folder, kLockName, LockFileCreation::No, LockFileOwner::ThisUser);
    if (lock) {
        if (!lock->hold(LockMode::Exclusive)) {
            return std::nullopt;  // its owner lives
        }
        return std::move(*lock);
    }
    if (lock.error().errno_value != ENOENT || !alone) {
        return std::nullopt;  // no lock of ours, or one that cannot be told
    }
    // What a maker killed before it named its lock left under the name in making.
    (void)::unlinkat(folder, kLockInMaking, 0);
    auto made = make_owner_lock(folder, FileOps::system());
    if (!made) {
        return std::nullopt;
    }
    return std::move(*made);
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
    std::optional<LockFile> sweep;
    if (!options.sweep_lock.empty()) {
        KESTRAVON_TRY(held, hold_sweep_lock(options.sweep_lock, LockMode::Shared));
        sweep = std::move(*held);
    }
    KESTRAVON_TRY(fresh, create_fresh_folder_at(parent_fd->get(), prefix, options.random));
    std::filesystem::path path = parent / fresh->name;
    OwnedFolder folder(std::move(path), std::move(*parent_fd), std::move(*fresh), options);
    if (options.lock == OwnerLock::Yes) {
        KESTRAVON_TRY(lock, make_owner_lock(folder.fd(), *folder.ops_));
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
    {
        // Without it the folder goes all the same: a sweep that meets it half removed only
        // removes it too.
        std::optional<LockFile> sweep;
        if (!sweep_lock_.empty()) {
            if (auto held = hold_sweep_lock(sweep_lock_, LockMode::Shared)) {
                sweep = std::move(*held);
            }
        }
        (void)remove_tree_at(parent_.get(), name_.c_str(), *ops_);
    }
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
                      const std::filesystem::path& sweep_lock,
                      const std::function<void(const std::filesystem::path&)>& before_removal) {
    auto listing = open_directory(parent, FollowLinks::Yes);
    if (!listing) {
        return;
    }
    std::optional<LockFile> sweep;
    if (!sweep_lock.empty()) {
        if (auto held = hold_sweep_lock(sweep_lock, LockMode::Exclusive)) {
            sweep = std::move(*held);
        }
    }
    auto names = list_names(listing->get());
    if (!names) {
        return;
    }
    std::vector<std::pair<std::string, LockFile>> claimed;
    for (const std::string& name : *names) {
        if (!has_owned_folder_name(name, prefix)) {
            continue;
        }
        auto folder = open_subdirectory(listing->get(), name.c_str());
        struct stat st {};
        if (!folder || ::fstat(folder->get(), &st) != 0 || st.st_uid != ::getuid()) {
            continue;
        }
        if (auto lock = claim_for_sweep(folder->get(), sweep.has_value())) {
            claimed.emplace_back(name, std::move(*lock));
        }
    }
    if (claimed.empty()) {
        return;
    }
    // Every folder claimed holds a lock of this call's now, so the exclusive hold can go before
    // the removals; held shared across them, it keeps another sweep from taking a folder half
    // removed for one without a lock.
    sweep.reset();
    if (!sweep_lock.empty()) {
        if (auto held = hold_sweep_lock(sweep_lock, LockMode::Shared)) {
            sweep = std::move(*held);
        }
    }
    for (const auto& [name, lock] : claimed) {
        if (before_removal) {
            before_removal(parent / name);
        }
        (void)remove_tree_at(listing->get(), name.c_str());
    }
}

}  // namespace kestravon::support
