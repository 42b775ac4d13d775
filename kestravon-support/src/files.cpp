/*
 * Reads files under a size cap, and replaces files atomically by writing a temporary beside the
 * target and renaming it over the name. The atomic path runs in a fixed order: create, write,
 * optionally flush the file, close, rename, optionally flush the directory, with the failing step
 * named in the error. TemporaryFile owns the unfinished file and unlinks it unless release was
 * called, so the early returns need no cleanup of their own. The lower read and write loops absorb
 * interrupted calls.
 */
#include "kestravon/support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "kestravon/support/entropy.h"
#include "kestravon/support/try.h"

namespace kestravon::support {

std::expected<std::string, ReadError> read_regular_file_at(int dir_fd, const char* name,
                                                           std::size_t max_bytes) {
    return read_regular_file_at(dir_fd, name, max_bytes, FileOps::system());
}

std::expected<std::string, ReadError> read_regular_file_at(int dir_fd, const char* name,
                                                           std::size_t max_bytes, FileOps& ops) {
    // O_NONBLOCK keeps a FIFO without a writer from hanging the open, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; both are then turned away by the file type check
    // below. O_NOFOLLOW covers only the last component of the name.
    UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        OsError os = OsError::last("openat");
        if (os.errno_value == ENOENT) {
            return std::unexpected(ReadError{ReadErrorKind::NotFound, os});
        }
        // With O_NOFOLLOW, a symbolic link at the name itself fails with ELOOP, so it is reported
        // as not being a regular file rather than as an I/O error.
        if (os.errno_value == ELOOP) {
            return std::unexpected(ReadError{ReadErrorKind::NotRegularFile, os});
        }
        return std::unexpected(ReadError{ReadErrorKind::Io, os});
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(ReadError{ReadErrorKind::Io, OsError::last("fstat")});
    }
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(ReadError{ReadErrorKind::NotRegularFile, {}});
    }
    // Checked before the reserve, so a huge file is refused without allocating for it. A file of
    // exactly max_bytes is accepted.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        return std::unexpected(ReadError{ReadErrorKind::TooLarge, {}});
    }
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        auto read = ops.read(fd.get(), std::span<char>(chunk, sizeof chunk));
        if (!read) {
            return std::unexpected(ReadError{ReadErrorKind::Io, read.error()});
        }
        const std::size_t n = *read;
        if (n == 0) {
            break;
        }
        // The file may grow between fstat and read: the cap holds for what is read too.
        if (data.size() + n > max_bytes) {
            return std::unexpected(ReadError{ReadErrorKind::TooLarge, {}});
        }
        data.append(chunk, n);
    }
    return data;
}

std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes) {
    return read_regular_file_at(AT_FDCWD, path.c_str(), max_bytes);
}

std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes, FileOps& ops) {
    return read_regular_file_at(AT_FDCWD, path.c_str(), max_bytes, ops);
}

// Ownership of the name passes over by marking the source released; otherwise its destructor would
// unlink the file that the new object now holds. A source that was already released hands on that
// state too.
TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : dir_fd_(other.dir_fd_),
      name_(std::move(other.name_)),
      fd_(std::move(other.fd_)),
      ops_(other.ops_),
      released_(std::exchange(other.released_, true)) {}

TemporaryFile::~TemporaryFile() {
    // The descriptor is closed before the name is removed. An unlink failure is ignored, since a
    // destructor has nobody to report it to.
    fd_.reset();
    if (!released_ && !name_.empty()) {
        (void)ops_->unlink_at(dir_fd_, name_.c_str(), 0);
    }
}

std::expected<TemporaryFile, AtomicWriteError> create_temporary_at(int dir_fd,
                                                                   const TempNameForm& form,
                                                                   mode_t mode, FileOps& ops,
                                                                   Umask umask) {
    auto failed = [](OsError os) {
        return std::unexpected(AtomicWriteError{AtomicStep::CreateTemporary, os});
    };
    const bool fixed = form.random == RandomPart::None;
    // With no random part the name is the same each time, so a leftover from an interrupted run
    // would make O_EXCL fail. It is removed first, and its absence is fine.
    if (fixed) {
        std::string name = form.prefix + form.suffix;
        if (auto removed = ops.unlink_at(dir_fd, name.c_str(), 0);
            !removed && removed.error().errno_value != ENOENT) {
            return failed(removed.error());
        }
    }
    constexpr int kAttempts = 16;
    OsError last{EEXIST, "openat"};
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::string random;
        if (!fixed) {
            auto drawn = random_part(form.random);
            if (!drawn) {
                return failed(drawn.error());
            }
            random = std::move(*drawn);
        }
        std::string name = form.prefix + random + form.suffix;
        UniqueFd fd(::openat(dir_fd, name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (fd) {
            // The creation mode is filtered by the umask; unless that is wanted, the stored
            // mode must be exact.
            if (umask == Umask::Ignored && ::fchmod(fd.get(), mode) != 0) {
                OsError os = OsError::last("fchmod");
                // Takes over the descriptor and name only so that its destructor closes and
                // unlinks the file on return. The error is saved beforehand because that cleanup
                // may change errno.
                TemporaryFile doomed(dir_fd, std::move(name), std::move(fd), ops);
                return failed(os);
            }
            return TemporaryFile(dir_fd, std::move(name), std::move(fd), ops);
        }
        last = OsError::last("openat");
        // Only a name collision is worth a new draw, up to kAttempts times. A fixed name gets a
        // single try, since repeating it would collide again.
        if (last.errno_value != EEXIST || fixed) {
            break;
        }
    }
    return failed(last);
}

// The hex forms ask for half as many bytes as they have characters: 6 bytes give 12 digits, 12
// give 24. None yields an empty string, not an error.
std::expected<std::string, OsError> random_part(RandomPart random) {
    switch (random) {
        case RandomPart::SixCharacters:
            return entropy::six_characters();
        case RandomPart::Hex12:
            return entropy::hex_id(6);
        case RandomPart::Hex24:
            return entropy::hex_id(12);
        case RandomPart::None:
            break;
    }
    return std::string();
}

// Makes one successful read, which may return fewer bytes than the buffer holds. Zero means end of
// file, provided that the buffer is not empty.
std::expected<std::size_t, OsError> read_some(int fd, std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return std::unexpected(OsError::last("read"));
        }
    }
}

std::expected<std::size_t, OsError> read_some_at(int fd, std::span<char> buffer,
                                                 std::uint64_t offset) {
    // off_t is signed, so a larger offset would turn negative in the cast below; it is refused
    // before any call is made.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return std::unexpected(OsError{EOVERFLOW, "pread"});
    }
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return std::unexpected(OsError::last("pread"));
        }
    }
}

// Repeats short reads until the buffer is full or the file ends. A result smaller than the buffer
// therefore means end of file, not an error: 10 bytes left for a buffer of 16 give 10.
std::expected<std::size_t, OsError> read_full(int fd, std::span<char> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        KESTRAVON_TRY(n, read_some(fd, buffer.subspan(filled)));
        if (*n == 0) {
            break;
        }
        filled += *n;
    }
    return filled;
}

// Reads to end of file with no size cap, so memory grows with whatever the descriptor delivers.
std::expected<std::string, OsError> read_all(int fd) {
    std::string data;
    char chunk[65536];
    for (;;) {
        KESTRAVON_TRY(n, read_some(fd, chunk));
        if (*n == 0) {
            return data;
        }
        data.append(chunk, *n);
    }
}

std::expected<void, OsError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(OsError::last("write"));
        }
        // A write may take only part of the data, so the next round continues with the remainder.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, AtomicWriteError> write_atomically_at(int dir_fd, const char* name,
                                                          std::string_view bytes,
                                                          const AtomicWriteOptions& options) {
    FileOps& ops = options.ops != nullptr ? *options.ops : FileOps::system();
    // The temporary is made in the target's own directory because a rename cannot cross file
    // systems.
    KESTRAVON_TRY(temp,
                  create_temporary_at(dir_fd, options.temp_name, options.mode, ops, options.umask));
    if (auto written = write_all(temp->fd(), bytes); !written) {
        return std::unexpected(AtomicWriteError{AtomicStep::Write, written.error()});
    }
    // The flush has to come before the rename; otherwise a crash could leave the new name pointing
    // at data that never reached the disk.
    if (options.file_flush == FileFlush::Yes) {
        if (auto flushed = ops.flush(temp->fd()); !flushed) {
            return std::unexpected(AtomicWriteError{AtomicStep::Flush, flushed.error()});
        }
    }
    temp->close();
    if (auto renamed = ops.rename_at(dir_fd, temp->name().c_str(), dir_fd, name); !renamed) {
        return std::unexpected(AtomicWriteError{AtomicStep::Rename, renamed.error()});
    }
    // After the rename the temporary name no longer belongs to this object, so the destructor must
    // not unlink it.
    temp->release();
    if (options.directory_flush == DirectoryFlush::Yes) {
        // A failure here is reported although the rename has already happened: the target holds
        // the new bytes, but the directory entry may not survive a crash.
        if (auto flushed = ops.flush_directory(dir_fd); !flushed) {
            return std::unexpected(AtomicWriteError{AtomicStep::FlushDirectory, flushed.error()});
        }
    }
    return {};
}

std::expected<void, AtomicWriteError> write_atomically(const std::filesystem::path& target,
                                                       std::string_view bytes,
                                                       const AtomicWriteOptions& options) {
    std::filesystem::path parent = target.parent_path();
    // A bare file name such as "a.txt" has an empty parent path, which cannot be opened, so the
    // current directory stands in.
    if (parent.empty()) {
        parent = ".";
    }
    auto dir = open_directory(parent, FollowLinks::Yes);
    if (!dir) {
        return std::unexpected(AtomicWriteError{AtomicStep::OpenDirectory, dir.error()});
    }
    return write_atomically_at(dir->get(), target.filename().c_str(), bytes, options);
}

}  // namespace kestravon::support
