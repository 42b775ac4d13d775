#include "kestravon/support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kestravon/support/entropy.h"

namespace kestravon::support {

std::expected<std::string, ReadError> read_regular_file_at(int dir_fd, const char* name,
                                                           std::size_t max_bytes) {
    UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        int e = errno;
        if (e == ENOENT) {
            return std::unexpected(ReadError{ReadErrorKind::NotFound, e});
        }
        if (e == ELOOP) {
            return std::unexpected(ReadError{ReadErrorKind::NotRegularFile, e});
        }
        return std::unexpected(ReadError{ReadErrorKind::Io, e});
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(ReadError{ReadErrorKind::Io, errno});
    }
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(ReadError{ReadErrorKind::NotRegularFile, 0});
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        return std::unexpected(ReadError{ReadErrorKind::TooLarge, 0});
    }
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(ReadError{ReadErrorKind::Io, errno});
        }
        if (n == 0) {
            break;
        }
        // The file may grow between fstat and read: the cap holds for what is read too.
        if (data.size() + static_cast<std::size_t>(n) > max_bytes) {
            return std::unexpected(ReadError{ReadErrorKind::TooLarge, 0});
        }
        data.append(chunk, static_cast<std::size_t>(n));
    }
    return data;
}

std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes) {
    return read_regular_file_at(AT_FDCWD, path.c_str(), max_bytes);
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : dir_fd_(other.dir_fd_),
      name_(std::move(other.name_)),
      fd_(std::move(other.fd_)),
      ops_(other.ops_),
      released_(std::exchange(other.released_, true)) {}

TemporaryFile::~TemporaryFile() {
    fd_.reset();
    if (!released_ && !name_.empty()) {
        (void)ops_->unlink_at(dir_fd_, name_.c_str(), 0);
    }
}

std::expected<TemporaryFile, AtomicWriteError> create_temporary_at(int dir_fd,
                                                                   const TempNameForm& form,
                                                                   mode_t mode, FileOps& ops) {
    constexpr int kAttempts = 16;
    int last = EEXIST;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto random = form.random == RandomPart::Hex24 ? support::entropy::hex_id(12)
                                                       : support::entropy::six_characters();
        if (!random) {
            return std::unexpected(
                AtomicWriteError{AtomicStep::CreateTemporary, random.error().errno_value});
        }
        std::string name = form.prefix + *random + form.suffix;
        UniqueFd fd(::openat(dir_fd, name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (fd) {
            // The creation mode is filtered by the umask; the stored mode must be exact.
            if (::fchmod(fd.get(), mode) != 0) {
                int e = errno;
                TemporaryFile doomed(dir_fd, std::move(name), std::move(fd), ops);
                return std::unexpected(AtomicWriteError{AtomicStep::CreateTemporary, e});
            }
            return TemporaryFile(dir_fd, std::move(name), std::move(fd), ops);
        }
        last = errno;
        if (last != EEXIST) {
            break;
        }
    }
    return std::unexpected(AtomicWriteError{AtomicStep::CreateTemporary, last});
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::expected<void, AtomicWriteError> write_atomically_at(int dir_fd, const char* name,
                                                          std::string_view bytes,
                                                          const AtomicWriteOptions& options) {
    FileOps& ops = options.ops != nullptr ? *options.ops : FileOps::system();
    auto temp = create_temporary_at(dir_fd, options.temp_name, options.mode, ops);
    if (!temp) {
        return std::unexpected(temp.error());
    }
    if (int e = write_all(temp->fd(), bytes); e != 0) {
        return std::unexpected(AtomicWriteError{AtomicStep::Write, e});
    }
    if (int e = ops.flush(temp->fd()); e != 0) {
        return std::unexpected(AtomicWriteError{AtomicStep::Flush, e});
    }
    temp->close();
    if (int e = ops.rename_at(dir_fd, temp->name().c_str(), dir_fd, name); e != 0) {
        return std::unexpected(AtomicWriteError{AtomicStep::Rename, e});
    }
    temp->release();
    if (options.directory_flush == DirectoryFlush::Yes) {
        if (int e = ops.flush_directory(dir_fd); e != 0) {
            return std::unexpected(AtomicWriteError{AtomicStep::FlushDirectory, e});
        }
    }
    return {};
}

std::expected<void, AtomicWriteError> write_atomically(const std::filesystem::path& target,
                                                       std::string_view bytes,
                                                       const AtomicWriteOptions& options) {
    std::filesystem::path parent = target.parent_path();
    if (parent.empty()) {
        parent = ".";
    }
    auto dir = open_directory(parent, FollowLinks::Yes);
    if (!dir) {
        return std::unexpected(AtomicWriteError{AtomicStep::OpenDirectory, dir.error()});
    }
    return write_atomically_at(dir->get(), target.filename().c_str(), bytes, options);
}

std::expected<UniqueFd, int> open_directory_at(int dir_fd, const char* name, FollowLinks follow) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (follow == FollowLinks::No) {
        flags |= O_NOFOLLOW;
    }
    UniqueFd fd(::openat(dir_fd, name, flags));
    if (!fd) {
        return std::unexpected(errno);
    }
    return fd;
}

std::expected<UniqueFd, int> open_directory(const std::filesystem::path& path, FollowLinks follow) {
    return open_directory_at(AT_FDCWD, path.c_str(), follow);
}

}  // namespace kestravon::support
