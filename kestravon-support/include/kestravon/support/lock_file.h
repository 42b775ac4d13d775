// Lock files: files that say, by an flock(2) held on them, that something is in use.
//
// The calling sequence:
//
//   1. LockFile::open_at(folder, name, ...) (or open(path, ...)) opens the file, never through a
//      symbolic link, close-on-exec and without blocking on a special file. It must be a regular
//      file; one of LockFileOwner::ThisUser must also have this user as owner and a single link,
//      and is set to mode 0600. LockFileCreation says whether it is made when missing, made only
//      when missing (LockFileCreation::Fresh, for a lock that must be locked before it takes its
//      name: lock it, then rename it), or only opened.
//   2. hold(mode) takes the lock without waiting; hold(mode, wait) tries for up to `wait`.
//   3. Where others may remove or replace the file (a lock file in a shared folder), is_at()
//      after the hold tells whether the path still names the file held: a lock on a file that
//      is gone from its path keeps nobody out, so the caller lets it go and opens the path again.
//   4. release() lets the lock go; so does the destructor, for every descriptor of the open file
//      (a child process between its fork and its exec shares it), then closes the file.
//
// Error handling: every call answers an OsError. A lock that another open file holds answers
// EWOULDBLOCK ("flock"), also when a wait ran out; a file that is not a lock file as asked
// answers EPERM ("open").
//
// Nothing is flushed: a lock file holds nothing, and no lock outlives the processes that hold
// it, so that the lock file left on disk by a power cut says nothing. A caller whose file's name
// carries meaning (made fresh, then renamed) flushes the folder itself where that matters.
//
// An flock belongs to one open file, not to a process: a holder that must keep out another
// thread of its own opens the file once for each.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>

#include "kestravon/support/os_error.h"
#include "kestravon/support/unique_fd.h"

namespace kestravon::support {

enum class LockFileCreation {
    IfMissing,  // made (mode 0600) when missing, opened when there
    Fresh,      // made; a name that is taken answers EEXIST
    No,         // opened only; opened for reading when it cannot be opened for writing
};

enum class LockFileOwner {
    ThisUser,  // a file of this user's with a single link, set to mode 0600
    Anyone,    // any regular file (a release's marker, installed by whoever installed it)
};

enum class LockMode { Exclusive, Shared };

class LockFile {
  public:
    [[nodiscard]] static std::expected<LockFile, OsError> open_at(int dir_fd, const char* name,
                                                                  LockFileCreation creation,
                                                                  LockFileOwner owner);
    [[nodiscard]] static std::expected<LockFile, OsError> open(const std::filesystem::path& file,
                                                               LockFileCreation creation,
                                                               LockFileOwner owner);

    LockFile(LockFile&& other) noexcept = default;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile();

    // Takes the lock in `mode` without waiting; taking it again in another mode converts it.
    [[nodiscard]] std::expected<void, OsError> hold(LockMode mode);
    // Tries to take it for up to `wait`, a few times a hundredth of a second.
    [[nodiscard]] std::expected<void, OsError> hold(LockMode mode, std::chrono::milliseconds wait);
    // Whether <dir_fd>/<name> (not followed if a link) is this very file.
    [[nodiscard]] bool is_at(int dir_fd, const char* name) const;
    [[nodiscard]] bool is_at(const std::filesystem::path& file) const;
    // Lets the lock go and keeps the file open.
    void release();

    // The open file, for calls on it that this type does not make.
    [[nodiscard]] int fd() const { return fd_.get(); }

  private:
    explicit LockFile(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace kestravon::support
