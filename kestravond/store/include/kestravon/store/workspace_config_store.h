// WorkspaceConfigStore: reads and writes one project's "workspace.json" in one folder.
//
// load(): restores "workspace.json.backup" when it stands alone (an interrupted save), reads
// "workspace.json" only as a regular file (never through a symbolic link) of at most 64 KiB,
// parses it, migrates it to the current version and validates it. The migrated record is not
// written back; the caller saves it when it wants the file upgraded. No file: no record.
//
// save(): validates first (nothing on disk is touched for an invalid record), makes the folder
// (mode 0700, a real directory), writes a private temporary ".workspace-<24 hex>.tmp", flushes
// it, moves the previous file to "workspace.json.backup", renames the temporary file into place,
// removes the backup and flushes the folder. An interruption at any point leaves a state that
// the next load reads as the old or the new record.
//
// The store holds no cache and no open file; every call works on the disk afresh. It takes no
// lock: callers run one configuration change at a time.
#pragma once

#include <filesystem>
#include <optional>

#include "kestravon/github_settings/github_settings.h"
#include "kestravon/store/workspace_config.h"
#include "kestravon/support/file_ops.h"
#include "kestravon/support/unique_fd.h"

namespace kestravon::store {

inline constexpr std::size_t kMaxWorkspaceFileBytes = 65536;

class WorkspaceConfigStore {
  public:
    explicit WorkspaceConfigStore(
        std::filesystem::path folder,
        github_settings::GitHubSettings settings = github_settings::GitHubSettings::production())
        : folder_(std::move(folder)), settings_(std::move(settings)) {}

    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

    [[nodiscard]] WorkspaceResult<std::optional<WorkspaceConfig>> load() const;
    [[nodiscard]] WorkspaceResult<void> save(const WorkspaceConfig& config) const;

    // Routes renames, removals and flushes through `ops` so that tests can interrupt a save at
    // any step. `ops` must outlive the store.
    void set_file_ops_for_testing(support::FileOps& ops) { ops_ = &ops; }

  private:
    [[nodiscard]] support::FileOps& ops() const {
        return ops_ != nullptr ? *ops_ : support::FileOps::system();
    }

    std::filesystem::path folder_;
    github_settings::GitHubSettings settings_;
    support::FileOps* ops_ = nullptr;
};

// Opens `path` write-only, creating it exclusively with mode 0600 (exact, whatever the umask).
[[nodiscard]] WorkspaceResult<support::UniqueFd> create_private_file(
    const std::filesystem::path& path);

// Flushes a folder to stable storage; a file system that cannot flush folders counts as done.
[[nodiscard]] WorkspaceResult<void> sync_directory(const std::filesystem::path& folder);

}  // namespace kestravon::store
