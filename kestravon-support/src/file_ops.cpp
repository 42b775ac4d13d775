#include "kestravon/support/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "kestravon/support/files.h"

namespace kestravon::support {

int FileOps::read(int fd, char* buffer, std::size_t size, std::size_t& count) {
    auto n = read_some(fd, std::span<char>(buffer, size));
    if (!n) {
        return n.error().errno_value;
    }
    count = *n;
    return 0;
}

int FileOps::rename_at(int old_dir, const char* old_name, int new_dir, const char* new_name) {
    return ::renameat(old_dir, old_name, new_dir, new_name) == 0 ? 0 : errno;
}

int FileOps::unlink_at(int dir, const char* name, int flags) {
    return ::unlinkat(dir, name, flags) == 0 ? 0 : errno;
}

int FileOps::make_directory_at(int dir, const char* name, mode_t mode) {
    return ::mkdirat(dir, name, mode) == 0 ? 0 : errno;
}

int FileOps::flush(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

int FileOps::flush_directory(int dir_fd) {
    int rc = flush(dir_fd);
    if (rc == EINVAL || rc == ENOTSUP || rc == EOPNOTSUPP) {
        return 0;
    }
    return rc;
}

FileOps& FileOps::system() {
    static FileOps ops;
    return ops;
}

}  // namespace kestravon::support
