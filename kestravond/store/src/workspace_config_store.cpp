/*
 * Keeps one workspace record as a JSON file in a private folder, with a backup name beside it.
 * Loading puts a lone backup back in place, checks the file, then parses and migrates it; the
 * migrated record exists only in memory until someone saves it. Saving runs the other way:
 * validate, encode, write and flush a temporary file, then swap it in. Both directions apply the
 * same size limit.
 */
#include "kestravon/store/workspace_config_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "backup_swap.h"
#include "kestravon/support/files.h"
#include "kestravon/support/try.h"

namespace kestravon::store {
namespace {

constexpr const char* kRecordFileName = "workspace.json";
constexpr const char* kRecordBackupName = "workspace.json.backup";

// Returns a bare std::unexpected, which converts to a WorkspaceResult of whatever value type the
// calling function returns.
std::unexpected<WorkspaceConfigError> io(support::OsError e) {
    return std::unexpected(WorkspaceConfigError::from_os(e));
}

// O_EXCL makes an existing name, even a symbolic link, an error, so the caller knows the file is
// new. O_CLOEXEC keeps the descriptor out of programs started later.
WorkspaceResult<support::UniqueFd> create_private_file_at(int dir_fd, const char* name) {
    support::UniqueFd fd(
        ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        return io(support::OsError::last("openat"));
    }
    // The creation mode passes through the umask; the stored mode must be exactly 0600.
    if (::fchmod(fd.get(), 0600) != 0) {
        // The error is captured before unlinkat, which may overwrite errno.
        support::OsError e = support::OsError::last("fchmod");
        (void)::unlinkat(dir_fd, name, 0);
        return io(e);
    }
    return fd;
}

// Makes the folder (with its parents) and opens it as a real directory with mode 0700.
WorkspaceResult<support::UniqueFd> prepare_folder(const std::filesystem::path& folder) {
    auto dir = support::prepare_private_folder(folder);
    if (!dir) {
        if (dir.error().not_real_directory()) {
            return std::unexpected(WorkspaceConfigError::unsafe_file());
        }
        return io(dir.error().os);
    }
    return std::move(*dir);
}

}  // namespace

// With AT_FDCWD a relative path is resolved against the working directory; an absolute path
// ignores it.
WorkspaceResult<support::UniqueFd> create_private_file(const std::filesystem::path& path) {
    return create_private_file_at(AT_FDCWD, path.c_str());
}

// Flushing a file does not cover its directory entry; creations and renames in a folder last
// through a crash only once the folder itself is flushed.
WorkspaceResult<void> sync_directory(const std::filesystem::path& folder) {
    auto dir = support::open_directory(folder, support::FollowLinks::Yes);
    if (!dir) {
        return io(dir.error());
    }
    if (auto flushed = support::FileOps::system().flush_directory(dir->get()); !flushed) {
        return io(flushed.error());
    }
    return {};
}

WorkspaceResult<std::optional<WorkspaceConfig>> WorkspaceConfigStore::load() const {
    const auto file = folder_ / kRecordFileName;
    const auto backup = folder_ / kRecordBackupName;
    struct stat st {};
    // This has to run before the lstat below: a folder holding only the backup would otherwise be
    // reported as having no record.
    if (::stat(file.c_str(), &st) != 0 && ::stat(backup.c_str(), &st) == 0) {
        auto dir = support::open_directory(folder_, support::FollowLinks::Yes);
        if (!dir) {
            return io(dir.error());
        }
        if (auto renamed =
                ops().rename_at(dir->get(), kRecordBackupName, dir->get(), kRecordFileName);
            !renamed) {
            return io(renamed.error());
        }
    }
    if (::lstat(file.c_str(), &st) != 0) {
        // No record yet is a success with an empty optional, not an error.
        if (errno == ENOENT) {
            return std::optional<WorkspaceConfig>();
        }
        return io(support::OsError::last("lstat"));
    }
    // lstat does not follow links, so a symbolic link is refused as not regular. A file of exactly
    // the limit still passes.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxWorkspaceFileBytes) {
        return std::unexpected(WorkspaceConfigError::unsafe_file());
    }
    // Type and size are checked again while reading, because the file can change after the lstat.
    // For the same reason NotFound is an I/O error here, not an empty result.
    auto text = support::read_regular_file(file, kMaxWorkspaceFileBytes);
    if (!text) {
        switch (text.error().kind) {
            case support::ReadErrorKind::NotRegularFile:
            case support::ReadErrorKind::TooLarge:
                return std::unexpected(WorkspaceConfigError::unsafe_file());
            case support::ReadErrorKind::NotFound:
            case support::ReadErrorKind::Io:
                break;
        }
        return io(text.error().os);
    }
    KESTRAVON_TRY(parsed, parse_workspace_config(*text));
    KESTRAVON_TRY(migrated, WorkspaceConfig::migrate(std::move(*parsed), settings_));
    return std::optional<WorkspaceConfig>(std::move(*migrated));
}

WorkspaceResult<void> WorkspaceConfigStore::save(const WorkspaceConfig& config) const {
    // Checked before the disk is touched, so a refused config creates no folder.
    KESTRAVON_TRY(config.validate(settings_));
    KESTRAVON_TRY(dir, prepare_folder(folder_));
    KESTRAVON_TRY(text, encode_workspace_config(config));
    // Applies load's limit, so that a record too large to read back never replaces a readable one.
    if (text->size() > kMaxWorkspaceFileBytes) {
        return std::unexpected(WorkspaceConfigError::invalid());
    }
    // A random part gives each save its own temporary name; a clash would fail on O_EXCL rather
    // than overwrite.
    KESTRAVON_TRY(random, random_hex(12));
    std::string temp_name = ".workspace-" + *random + ".tmp";
    KESTRAVON_TRY(fd, create_private_file_at(dir->get(), temp_name.c_str()));
    // From here on the temporary file is removed on every failure until it is renamed away.
    support::TemporaryFile temp(dir->get(), std::move(temp_name), std::move(*fd), ops());
    if (auto written = support::write_all(temp.fd(), *text); !written) {
        return io(written.error());
    }
    // Flushed before the swap, so the record's name does not come to point at contents that a
    // crash could still lose.
    if (auto flushed = ops().flush(temp.fd()); !flushed) {
        return io(flushed.error());
    }
    temp.close();
    auto swapped = detail::swap_in_with_backup(
        dir->get(), temp, {kRecordFileName, kRecordBackupName}, detail::TargetPresence::FollowLinks,
        detail::BackupCheck::None, ops());
    if (!swapped) {
        if (swapped.error().failure == detail::SwapFailure::UnsafeFile) {
            return std::unexpected(WorkspaceConfigError::unsafe_file());
        }
        return io(swapped.error().os);
    }
    return {};
}

}  // namespace kestravon::store
