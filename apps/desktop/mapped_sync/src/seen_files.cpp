// A copy's source and a local target, met again as the plan saw them.
#include "seen_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "dir_fd.h"
#include "inventory_skip_rules.h"
#include "kestravon/support/sha256.h"
#include "kestravon/support/try.h"

namespace kestravon::mapped_sync::detail {

namespace fs = std::filesystem;

MappedSyncResultOf<RegularFile> open_regular_beneath(int base_fd, std::string_view relative) {
    auto fd = support::open_file_beneath(base_fd, relative);
    if (!fd) {
        return std::unexpected(from_open_errno(fd.error().errno_value));
    }
    RegularFile file{std::move(*fd)};
    if (::fstat(file.fd.get(), &file.st) != 0) {
        return io_failure(errno);
    }
    if (!S_ISREG(file.st.st_mode)) {
        return std::unexpected(MappedSyncError::UnsafeFile{});
    }
    return file;
}

MappedSyncResultOf<std::optional<support::UniqueFd>> open_source(const FileSeen& source,
                                                                 support::FollowLinks base_follow) {
    auto base = support::open_directory(source.base, base_follow);
    if (!base) {
        return std::unexpected(from_open_errno(base.error().errno_value));
    }
    KESTRAVON_TRY(file, open_regular_beneath(base->get(), source.relative));
    const struct stat& st = file->st;
    if (source.has_identity() && (static_cast<std::uint64_t>(st.st_dev) != source.device ||
                                  static_cast<std::uint64_t>(st.st_ino) != source.inode)) {
        return std::optional<support::UniqueFd>();
    }
    return std::optional<support::UniqueFd>(std::move(file->fd));
}

FileSeen path_source(const fs::path& source) {
    FileSeen seen;
    seen.base = source.parent_path().empty() ? fs::path(".") : source.parent_path();
    seen.relative = source.filename().native();
    return seen;
}

MappedSyncResultOf<bool> still_as_planned(int dir_fd, const std::string& name,
                                          const LocalTarget& expected) {
    auto st = support::lstat_at(dir_fd, name.c_str());
    if (!st) {
        if (st.error().errno_value == ENOENT) {
            return !expected.seen.has_value();
        }
        return io_failure(st.error());
    }
    if (!expected.seen || !S_ISREG(st->st_mode)) {
        return false;
    }
    const FileRecord& seen = *expected.seen;
    // Identity never vouches for content here: a save in place that keeps the size and puts the
    // modification time back (`cp -p`, `touch -r`, editors that keep dates) leaves device, inode,
    // size and time as the plan saw them, so the content is read now, just before the step.
    if (static_cast<std::uint64_t>(st->st_size) !=
        (seen.seen.has_identity() ? seen.seen.size : seen.size)) {
        return false;
    }
    support::UniqueFd fd(
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        return false;
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        return false;
    }
    auto digest = support::sha256_of_fd(fd.get());
    if (!digest) {
        return io_failure(digest.error());
    }
    if (*digest != seen.sha256) {
        return false;
    }
    // The step that follows goes by name: the name must still be this file, untouched since
    // it was opened, or the read vouches for nothing.
    struct stat after {};
    auto named = support::lstat_at(dir_fd, name.c_str());
    return ::fstat(fd.get(), &after) == 0 && named && named->st_dev == opened.st_dev &&
           named->st_ino == opened.st_ino && after.st_size == opened.st_size &&
           modified_ns(after) == modified_ns(opened) &&
           after.st_ctim.tv_sec == opened.st_ctim.tv_sec &&
           after.st_ctim.tv_nsec == opened.st_ctim.tv_nsec;
}

}  // namespace kestravon::mapped_sync::detail
