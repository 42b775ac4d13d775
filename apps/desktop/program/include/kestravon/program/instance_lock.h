// One desktop program per data root.
//
// Two programs on one data root (two desktop programs, or one and the command driver) would
// each rewrite the project list, the activity journals and the status behind the other's back,
// and their sync cycles would meet in one worktree. So start-up holds an exclusive lock on
// "<data root>/desktop.lock" for the program's whole life. The lock goes with the process (and
// with an exec, whose new image takes it again), so a crashed program never leaves it behind.
//
// A second start finds the lock held and asks the running program, through the session bus
// under the data root's application id, to bring its window forward, then ends.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "kestravon/support/lock_file.h"
#include "kestravon/support/os_error.h"

namespace kestravon::program {

inline constexpr const char* kInstanceLockFile = "desktop.lock";

enum class InstanceLockErrorKind {
    HeldElsewhere,  // another program holds the data root
    Unavailable,    // the data root or its lock file cannot be made or opened; see `os`
};

struct InstanceLockError {
    InstanceLockErrorKind kind = InstanceLockErrorKind::Unavailable;
    support::OsError os;
};

class InstanceLock {
  public:
    // Creates the data root (private to its owner) when missing, opens its lock file (a file of
    // this user's, never through a link) and locks it without waiting.
    [[nodiscard]] static std::expected<InstanceLock, InstanceLockError> acquire(
        const std::filesystem::path& data_root);

    InstanceLock(InstanceLock&&) noexcept = default;
    InstanceLock& operator=(InstanceLock&&) noexcept = default;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock() = default;  // dropping the file releases the lock

  private:
    explicit InstanceLock(support::LockFile lock) : lock_(std::move(lock)) {}
    support::LockFile lock_;
};

// The application id under which the program on `data_root` answers on the session bus:
// "org.kestravon.Desktop.i" and the first 32 hexadecimal digits of the SHA-256 of the path.
[[nodiscard]] std::string application_id_for(const std::filesystem::path& data_root);

}  // namespace kestravon::program
