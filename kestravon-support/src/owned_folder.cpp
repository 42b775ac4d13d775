#include "kestravon/support/owned_folder.h"
#include "kestravon/support/try.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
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
constexpr auto kSharedWait = std::chrono::seconds(10);
constexpr auto kExclusiveWait = std::chrono::seconds(2);
constexpr auto kSweepLockPoll = std::chrono::milliseconds(10);

// The owner lock of the folder open as `folder`: made and locked under a name nobody looks
// at, and only then given its own.
std::expected<UniqueFd, OsError> make_owner_lock(int folder, FileOps& ops) {
    UniqueFd lock(
        ::openat(folder, kLockInMaking, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) {
        return std::unexpected(OsError::last("openat"));
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        return std::unexpected(OsError::last("flock"));
    }
    if (int error = ops.rename_at(folder, kLockInMaking, folder, kLockName); error != 0) {
        return std::unexpected(OsError{error, "renameat"});
    }
    return lock;
}

// The sweep lock at `file`, opened for this holder alone and locked with `operation` (LOCK_SH or
// LOCK_EX); closing the descriptor lets it go.
std::expected<UniqueFd, OsError> hold_sweep_lock(const std::filesystem::path& file, int operation) {
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return std::unexpected(OsError::last("open"));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(OsError::last("fstat"));
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::getuid()) {
        return std::unexpected(OsError{EPERM, "open"});
    }
    const auto deadline =
        std::chrono::steady_clock::now() + (operation == LOCK_EX ? kExclusiveWait : kSharedWait);
    while (::flock(fd.get(), operation | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            return std::unexpected(OsError::last("flock"));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(OsError{EWOULDBLOCK, "flock"});
        }
        std::this_thread::sleep_for(kSweepLockPoll);
    }
    return fd;
}

// The owner lock of the folder open as `folder`, taken by a sweep: its own lock when it is free;
// when it has none and nobody can be making or removing it (`alone`), one the sweep makes.
std::optional<UniqueFd> claim_for_sweep(int folder, bool alone) {
    UniqueFd lock(::openat(folder, kLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (lock) {
        struct stat st {};
        if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            return std::nullopt;  // no lock of ours, or its owner lives
        }
        return lock;
    }
    if (errno != ENOENT || !alone) {
        return std::nullopt;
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
    UniqueFd sweep;
    if (!options.sweep_lock.empty()) {
        KESTRAVON_TRY(held, hold_sweep_lock(options.sweep_lock, LOCK_SH));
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
        std::optional<UniqueFd> sweep;
        if (!sweep_lock_.empty()) {
            if (auto held = hold_sweep_lock(sweep_lock_, LOCK_SH)) {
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
    std::optional<UniqueFd> sweep;
    if (!sweep_lock.empty()) {
        if (auto held = hold_sweep_lock(sweep_lock, LOCK_EX)) {
            sweep = std::move(*held);
        }
    }
    auto names = list_names(listing->get());
    if (!names) {
        return;
    }
    std::vector<std::pair<std::string, UniqueFd>> claimed;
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
        if (auto held = hold_sweep_lock(sweep_lock, LOCK_SH)) {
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
