// Reading stored files safely and writing them atomically.
//
// Reading: a stored file is read only when it is a regular file reached without following a
// symbolic link in its last component, and only up to a fixed size.
//
// Atomic writing, the one way state files are replaced:
//   1. create a temporary file in the target's own directory, exclusively, with the given mode
//      (a name that already exists makes a new random name be drawn; a fixed name without a
//      random part is removed first, since only an earlier holder of that name can have left
//      it);
//   2. write all bytes; 3. flush the file; 4. rename it over the target;
//   5. optionally flush the directory.
// On any failure the temporary file is removed and the error names the failing step; the
// target is then either untouched or (only when the directory flush failed) already replaced.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestravon/support/directory.h"
#include "kestravon/support/file_ops.h"
#include "kestravon/support/os_error.h"
#include "kestravon/support/unique_fd.h"

namespace kestravon::support {

enum class ReadErrorKind { NotFound, NotRegularFile, TooLarge, Io };

struct ReadError {
    ReadErrorKind kind = ReadErrorKind::Io;
    OsError os;  // the failed call for NotFound and Io; no number for our own refusals
};

// Reads the whole file when it is a regular file of at most `max_bytes` bytes. The reads go
// through `ops` when one is given.
[[nodiscard]] std::expected<std::string, ReadError> read_regular_file(
    const std::filesystem::path& path, std::size_t max_bytes);
[[nodiscard]] std::expected<std::string, ReadError> read_regular_file(
    const std::filesystem::path& path, std::size_t max_bytes, FileOps& ops);
[[nodiscard]] std::expected<std::string, ReadError> read_regular_file_at(int dir_fd,
                                                                         const char* name,
                                                                         std::size_t max_bytes);
[[nodiscard]] std::expected<std::string, ReadError> read_regular_file_at(int dir_fd,
                                                                         const char* name,
                                                                         std::size_t max_bytes,
                                                                         FileOps& ops);

// How the random part of a temporary name is drawn: six letters and digits, 12 or 24
// hexadecimal digits; None: the name is prefix and suffix alone.
enum class RandomPart { SixCharacters, Hex12, Hex24, None };

// A fresh random part of the given form (empty for None).
[[nodiscard]] std::expected<std::string, OsError> random_part(RandomPart random);

struct TempNameForm {
    std::string prefix = ".tmp";
    std::string suffix;
    RandomPart random = RandomPart::SixCharacters;
};

enum class DirectoryFlush { No, Yes };
// Whether the file's bytes reach the disk before its rename. No only for a file whose loss or
// damage in a crash costs nothing but work done again: a cache that its reader checks whole.
enum class FileFlush { Yes, No };
// Whether the process's umask filters the mode (Applied) or the mode is set exactly (Ignored).
enum class Umask { Ignored, Applied };

struct AtomicWriteOptions {
    TempNameForm temp_name;
    mode_t mode = 0600;
    Umask umask = Umask::Ignored;
    DirectoryFlush directory_flush = DirectoryFlush::No;
    FileFlush file_flush = FileFlush::Yes;
    FileOps* ops = nullptr;  // nullptr: FileOps::system()
};

enum class AtomicStep { CreateTemporary, Write, Flush, Rename, FlushDirectory, OpenDirectory };

struct AtomicWriteError {
    AtomicStep step = AtomicStep::Write;
    OsError os;
};

// An exclusively created temporary file that is unlinked on destruction unless released.
class TemporaryFile {
  public:
    TemporaryFile(int dir_fd, std::string name, UniqueFd fd, FileOps& ops)
        : dir_fd_(dir_fd), name_(std::move(name)), fd_(std::move(fd)), ops_(&ops) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    ~TemporaryFile();

    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] const std::string& name() const { return name_; }
    // The name was renamed away (or otherwise consumed): do not unlink it.
    void release() { released_ = true; }
    void close() { fd_.reset(); }

  private:
    int dir_fd_;
    std::string name_;
    UniqueFd fd_;
    FileOps* ops_;
    bool released_ = false;
};

// Draws names of the given form until one can be created exclusively (a handful of tries).
[[nodiscard]] std::expected<TemporaryFile, AtomicWriteError> create_temporary_at(
    int dir_fd, const TempNameForm& form, mode_t mode, FileOps& ops, Umask umask = Umask::Ignored);

// Reading a descriptor. Each read that a signal interrupts is repeated; a count of 0 is the
// end of the file (or of the stream).
//
// One read of at most buffer.size() bytes at the descriptor's offset.
[[nodiscard]] std::expected<std::size_t, OsError> read_some(int fd, std::span<char> buffer);
// The same at `offset` of the file; the descriptor's own offset stays where it was.
[[nodiscard]] std::expected<std::size_t, OsError> read_some_at(int fd, std::span<char> buffer,
                                                               std::uint64_t offset);
// Reads until `buffer` is full or the file ends: the count read, less than buffer.size() only at
// the end.
[[nodiscard]] std::expected<std::size_t, OsError> read_full(int fd, std::span<char> buffer);
// Everything from the descriptor's offset to the end.
[[nodiscard]] std::expected<std::string, OsError> read_all(int fd);

// Writes all bytes, retrying short writes and EINTR.
[[nodiscard]] std::expected<void, OsError> write_all(int fd, std::string_view bytes);

[[nodiscard]] std::expected<void, AtomicWriteError> write_atomically_at(
    int dir_fd, const char* name, std::string_view bytes, const AtomicWriteOptions& options);

// Opens the target's parent directory (following links in the parent path, as the caller chose
// it) and writes through write_atomically_at.
[[nodiscard]] std::expected<void, AtomicWriteError> write_atomically(
    const std::filesystem::path& target, std::string_view bytes, const AtomicWriteOptions& options);

}  // namespace kestravon::support
