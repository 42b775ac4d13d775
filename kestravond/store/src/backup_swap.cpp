/*
 * Replaces a file inside an open folder through renames relative to dir_fd, parking the old
 * content under a second name meanwhile. The first failing step ends the swap. Only the folder is
 * flushed here, so the temporary file's content must be flushed beforehand.
 */
#include "backup_swap.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

namespace kestravon::store::detail {
namespace {

std::unexpected<SwapError> io(support::OsError e) {
    return std::unexpected(SwapError{SwapFailure::Io, e});
}
std::unexpected<SwapError> unsafe() {
    return std::unexpected(SwapError{SwapFailure::UnsafeFile, {}});
}

}  // namespace

bool entry_exists(int dir_fd, const char* name) {
    struct stat st {};
    return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::expected<void, SwapError> swap_in_with_backup(int dir_fd, support::TemporaryFile& temp,
                                                   SwapNames names, TargetPresence presence,
                                                   BackupCheck backup_check,
                                                   support::FileOps& ops) {
    struct stat st {};
    const int presence_flags = presence == TargetPresence::FollowLinks ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::fstatat(dir_fd, names.target, &st, presence_flags) == 0) {
        // Looks again without following, so a link to a regular file still shows up as a link and
        // is refused.
        if (::fstatat(dir_fd, names.target, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return io(support::OsError::last("fstatat"));
        }
        if (!S_ISREG(st.st_mode)) {
            return unsafe();
        }
        struct stat backup {};
        if (::fstatat(dir_fd, names.backup, &backup, AT_SYMLINK_NOFOLLOW) == 0) {
            if (backup_check == BackupCheck::MustBeRegular && !S_ISREG(backup.st_mode)) {
                return unsafe();
            }
            if (auto removed = ops.unlink_at(dir_fd, names.backup, 0); !removed) {
                return io(removed.error());
            }
        }
        if (auto renamed = ops.rename_at(dir_fd, names.target, dir_fd, names.backup); !renamed) {
            return io(renamed.error());
        }
    }
    // Until this rename succeeds the target name is vacant, and any previous content exists only
    // as the backup.
    if (auto renamed = ops.rename_at(dir_fd, temp.name().c_str(), dir_fd, names.target); !renamed) {
        if (entry_exists(dir_fd, names.backup) && !entry_exists(dir_fd, names.target)) {
            (void)ops.rename_at(dir_fd, names.backup, dir_fd, names.target);
        }
        // Reports the original rename error even if putting the backup back failed too.
        return io(renamed.error());
    }
    temp.release();
    // Also catches a stale backup when no target existed; backup_check is not applied to it.
    if (entry_exists(dir_fd, names.backup)) {
        if (auto removed = ops.unlink_at(dir_fd, names.backup, 0); !removed) {
            return io(removed.error());
        }
    }
    // A failure from the backup removal onwards is returned although the new file is already in
    // place.
    if (auto flushed = ops.flush_directory(dir_fd); !flushed) {
        return io(flushed.error());
    }
    return {};
}

}  // namespace kestravon::store::detail
