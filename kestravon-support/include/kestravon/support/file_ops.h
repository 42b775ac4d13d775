// The few file-system calls whose failure the stores must survive, behind one interface so
// that tests can make any of them fail at a chosen moment. Production code uses system().
//
// Each call answers nothing (or what it read) on success, and otherwise the OsError of the
// failed call, named as the system call is: "read", "renameat", "unlinkat", "mkdirat", "fsync".
//
// Threads: flush and unlink_at may come from several threads at once (the mapped sync fills,
// flushes and compares a batch of copies on helper threads, and removes there a temporary it
// gives up); every other call comes from the one thread that runs the operation. system() keeps
// no state; an implementation that does (a test's) guards it. Whatever a call throws on a helper
// thread is thrown on the thread that waits for it, as if the call had been made there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <span>

#include "kestravon/support/os_error.h"

namespace kestravon::support {

class FileOps {
  public:
    virtual ~FileOps() = default;
    // One read into `buffer`: how many bytes were read (0 at the end). An interrupted read is
    // repeated.
    [[nodiscard]] virtual std::expected<std::size_t, OsError> read(int fd, std::span<char> buffer);
    [[nodiscard]] virtual std::expected<void, OsError> rename_at(int old_dir, const char* old_name,
                                                                 int new_dir, const char* new_name);
    [[nodiscard]] virtual std::expected<void, OsError> unlink_at(int dir, const char* name,
                                                                 int flags);
    // A new folder; EEXIST when the name is taken.
    [[nodiscard]] virtual std::expected<void, OsError> make_directory_at(int dir, const char* name,
                                                                         mode_t mode);
    // Full flush of a file's data and metadata to stable storage.
    [[nodiscard]] virtual std::expected<void, OsError> flush(int fd);
    // Flush of a directory; a file system that cannot flush directories counts as done.
    [[nodiscard]] virtual std::expected<void, OsError> flush_directory(int dir_fd);

    static FileOps& system();
};

}  // namespace kestravon::support
