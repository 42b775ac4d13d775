// The few file-system calls whose failure the stores must survive, behind one interface so
// that tests can make any of them fail at a chosen moment. Production code uses system().
//
// Each call returns 0 on success or the errno value of the failure.
#pragma once

namespace kestravon::support {

class FileOps {
  public:
    virtual ~FileOps() = default;
    virtual int rename_at(int old_dir, const char* old_name, int new_dir, const char* new_name);
    virtual int unlink_at(int dir, const char* name, int flags);
    // Full flush of a file's data and metadata to stable storage.
    virtual int flush(int fd);
    // Flush of a directory; a file system that cannot flush directories counts as done.
    virtual int flush_directory(int dir_fd);

    static FileOps& system();
};

}  // namespace kestravon::support
