/*
 * Opens a file and takes advisory flock locks on it, exclusive or shared. Opening checks what was
 * found at the name before a LockFile is handed out; holding is a separate step that either tries
 * once or polls until a deadline. The lock belongs to the open descriptor, so is_at lets a holder
 * check that the name still leads to the locked file.
 */
#include "kestravon/support/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace kestravon::support {
namespace {

constexpr auto kLockPoll = std::chrono::milliseconds(10);

int lock_operation(LockMode mode) {
    return mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH;
}

int open_flags(LockFileCreation creation) {
    // O_NONBLOCK: a FIFO left at the name must not hang the open.
    constexpr int kAlways = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    switch (creation) {
        case LockFileCreation::IfMissing:
            return kAlways | O_CREAT;
        case LockFileCreation::Fresh:
            return kAlways | O_CREAT | O_EXCL;
        case LockFileCreation::No:
            break;
    }
    return kAlways;
}

// An inode number is unique only within its device, so both must match.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::expected<LockFile, OsError> LockFile::open_at(int dir_fd, const char* name,
                                                   LockFileCreation creation, LockFileOwner owner) {
    UniqueFd fd(::openat(dir_fd, name, open_flags(creation), 0600));
    if (!fd && creation == LockFileCreation::No && (errno == EACCES || errno == EROFS)) {
        // A lock over NFS needs a descriptor open for writing where there can be one.
        fd = UniqueFd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    }
    if (!fd) {
        return std::unexpected(OsError::last(dir_fd == AT_FDCWD ? "open" : "openat"));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(OsError::last("fstat"));
    }
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(OsError{EPERM, "open"});
    }
    if (owner == LockFileOwner::ThisUser) {
        // A second hard link would mean that the file is also reachable under another name. Both
        // checks come before fchmod, so a file that fails them keeps its mode.
        if (st.st_uid != ::getuid() || st.st_nlink != 1) {
            return std::unexpected(OsError{EPERM, "open"});
        }
        if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
            return std::unexpected(OsError::last("fchmod"));
        }
    }
    return LockFile(std::move(fd));
}

std::expected<LockFile, OsError> LockFile::open(const std::filesystem::path& file,
                                                LockFileCreation creation, LockFileOwner owner) {
    return open_at(AT_FDCWD, file.c_str(), creation, owner);
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    // Without this test, self-assignment would unlock the file while the object still appears to
    // hold it.
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
    }
    return *this;
}

LockFile::~LockFile() {
    release();
}

std::expected<void, OsError> LockFile::hold(LockMode mode) {
    if (::flock(fd_.get(), lock_operation(mode) | LOCK_NB) != 0) {
        return std::unexpected(OsError::last("flock"));
    }
    return {};
}

// Tries at least once, even with a zero wait, and polls only while another holder is in the way.
// The deadline is tested after a failed try, so a 25 ms wait tries at about 0, 10, 20 and 30 ms.
std::expected<void, OsError> LockFile::hold(LockMode mode, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        auto held = hold(mode);
        if (held || held.error().errno_value != EWOULDBLOCK ||
            std::chrono::steady_clock::now() >= deadline) {
            return held;
        }
        std::this_thread::sleep_for(kLockPoll);
    }
}

// False once the file was unlinked or replaced: others opening the name would then lock a
// different file. A failed stat also gives false.
bool LockFile::is_at(int dir_fd, const char* name) const {
    struct stat held {};
    struct stat at_path {};
    return ::fstat(fd_.get(), &held) == 0 &&
           ::fstatat(dir_fd, name, &at_path, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, at_path);
}

bool LockFile::is_at(const std::filesystem::path& file) const {
    return is_at(AT_FDCWD, file.c_str());
}

// Unlocks explicitly because a duplicated or inherited descriptor shares the lock, and closing
// this one alone would leave it held. The descriptor itself stays open here.
void LockFile::release() {
    if (fd_) {
        (void)::flock(fd_.get(), LOCK_UN);
    }
}

}  // namespace kestravon::support
