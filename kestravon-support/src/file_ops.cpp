/*
 * Wraps the file system calls behind FileOps so that a failure comes back as an OsError naming the
 * call that failed. Flushing retries when a signal interrupts it, and flushing a directory builds
 * on flushing a file but forgives file systems that cannot do it.
 */
#include "kestravon/support/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kestravon/support/files.h"

namespace kestravon::support {

std::expected<std::size_t, OsError> FileOps::read(int fd, std::span<char> buffer) {
    return read_some(fd, buffer);
}

std::expected<void, OsError> FileOps::rename_at(int old_dir, const char* old_name, int new_dir,
                                                const char* new_name) {
    if (::renameat(old_dir, old_name, new_dir, new_name) != 0) {
        return std::unexpected(OsError::last("renameat"));
    }
    return {};
}

std::expected<void, OsError> FileOps::unlink_at(int dir, const char* name, int flags) {
    if (::unlinkat(dir, name, flags) != 0) {
        return std::unexpected(OsError::last("unlinkat"));
    }
    return {};
}

std::expected<void, OsError> FileOps::make_directory_at(int dir, const char* name, mode_t mode) {
    if (::mkdirat(dir, name, mode) != 0) {
        return std::unexpected(OsError::last("mkdirat"));
    }
    return {};
}

std::expected<void, OsError> FileOps::flush(int fd) {
    // A signal can interrupt fsync before the data is on disk, so EINTR means try again, not
    // failure.
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return std::unexpected(OsError::last("fsync"));
        }
    }
    return {};
}

std::expected<void, OsError> FileOps::flush_directory(int dir_fd) {
    auto flushed = flush(dir_fd);
    if (!flushed) {
        const int e = flushed.error().errno_value;
        // These codes say that the file system does not support fsync on a directory, which counts
        // as success here. Others, such as EIO, still reach the caller.
        if (e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP) {
            return {};
        }
    }
    return flushed;
}

FileOps& FileOps::system() {
    // Shared by the callers that pass no FileOps of their own; built on first use.
    static FileOps ops;
    return ops;
}

}  // namespace kestravon::support
