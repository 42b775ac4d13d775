// The swap that both the project record and the project list use to replace their file while
// keeping the previous one as a ".backup" twin:
//   1. when the target exists it must be a regular file; a leftover backup (which must be a
//      regular file too when `check_backup` says so) is removed, and the target is renamed to
//      the backup name;
//   2. the temporary file is renamed to the target; when that fails and the target is gone,
//      the backup is renamed back (best effort);
//   3. the backup is removed;
//   4. the folder is flushed.
// Every rename, removal and flush goes through the given FileOps.
#pragma once

#include <cstdint>
#include <expected>

#include "kestravon/support/file_ops.h"
#include "kestravon/support/files.h"

namespace kestravon::store::detail {

enum class SwapFailure : std::uint8_t { UnsafeFile, Io };

struct SwapError {
    SwapFailure failure = SwapFailure::Io;
    support::OsError os;  // for Io
};

// How "the target exists" is decided: following a link (a dangling link counts as absent and
// is replaced) or not (any link counts as present, and so as unsafe).
enum class TargetPresence : std::uint8_t { FollowLinks, NoFollow };
enum class BackupCheck : std::uint8_t { None, MustBeRegular };

struct SwapNames {
    const char* target;
    const char* backup;
};

// True when anything, a symbolic link included, stands under the name.
[[nodiscard]] bool entry_exists(int dir_fd, const char* name);

[[nodiscard]] std::expected<void, SwapError> swap_in_with_backup(
    int dir_fd, support::TemporaryFile& temp, SwapNames names, TargetPresence presence,
    BackupCheck backup_check, support::FileOps& ops);

}  // namespace kestravon::store::detail
