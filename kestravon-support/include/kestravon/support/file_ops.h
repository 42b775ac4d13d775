// The few file-system calls whose failure the stores must survive, behind one interface so
// that tests can make any of them fail at a chosen moment. Production code uses system().
//
// Each call returns 0 on success or the errno value of the failure.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kestravon::support {

class FileOps {
  public:
    virtual ~FileOps() = default;
    // One read of at most `size` bytes into `buffer`; `count` is what was read (0 at the end).
    // An interrupted read is repeated.
    virtual int read(int fd, char* buffer, std::size_t size, std::size_t& count);
    virtual int rename_at(int old_dir, const char* old_name, int new_dir, const char* new_name);
    virtual int unlink_at(int dir, const char* name, int flags);
    // A new folder; EEXIST when the name is taken.
    virtual int make_directory_at(int dir, const char* name, mode_t mode);
    // Full flush of a file's data and metadata to stable storage.
    virtual int flush(int fd);
    // Flush of a directory; a file system that cannot flush directories counts as done.
    virtual int flush_directory(int dir_fd);

    static FileOps& system();
};

}  // namespace kestravon::support
