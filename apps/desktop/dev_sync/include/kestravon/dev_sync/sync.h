// The one entry of the Git sync engine.
//
// One call is one run: it copies the project record (its local_root replaced by the worktree
// passed), takes an exclusive non-blocking lock on a file named after the worktree's canonical
// path (so two runs on one worktree exclude each other across processes and through symbolic
// links; the second gets SyncInProgress at once), sets up the per-run credential cache with the
// caller's token, runs the synchronisation, and tears down in reverse order: credential cache
// first, then (after a successful run has packed the object store when it needs it) the lock.
// The run's folder under the temporary folder carries an owner lock (support/owned_folder.h),
// and run folders are made and removed under a shared hold of their sweep lock in the lock
// folder; before making its own, a run takes that lock exclusively, removes the folders of runs
// that were killed (with a lock nobody holds, or without one) and tells the cache daemon still
// listening in one to exit.
// Runs on the caller's thread and blocks it until the run ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/dev_sync/engine_settings.h"
#include "kestravon/dev_sync/outcome.h"
#include "kestravon/store/workspace_config.h"
#include "kestravon/support/owned_folder.h"
#include "kestravon/support/secret.h"
#include "kestravon/support/unique_fd.h"

namespace kestravon::dev_sync {

// The held lock of one worktree: unlocked, then closed, when dropped.
//
// A lock on a file that is no longer at the lock path excludes nobody: a cleaner of the
// temporary folder may remove the file under a run, and the next run would lock a fresh one.
// So acquiring confirms, once the lock is taken, that the path still names the locked file
// (else it starts over), and while the lock is held a watcher thread puts a locked file back
// at the path whenever it finds the path empty or naming another file.
class WorkspaceLock {
  public:
    // SyncInProgress when another run holds it; WorkspaceStateUnsafe for any unsafe state.
    [[nodiscard]] static SyncExpected<WorkspaceLock> acquire(const std::filesystem::path& worktree);

    WorkspaceLock(WorkspaceLock&&) noexcept;
    WorkspaceLock& operator=(WorkspaceLock&&) = delete;
    WorkspaceLock(const WorkspaceLock&) = delete;
    WorkspaceLock& operator=(const WorkspaceLock&) = delete;
    ~WorkspaceLock();

    // Whether this is the lock of that worktree.
    [[nodiscard]] bool guards(const std::filesystem::path& worktree) const;

  private:
    struct Holder;
    explicit WorkspaceLock(std::unique_ptr<Holder> holder);
    std::unique_ptr<Holder> holder_;
};

// How often a held lock checks that its file is still at the lock path.
inline constexpr std::chrono::milliseconds lock_path_check_interval{100};

// "/private/tmp" when it is a directory (links followed), else "/tmp".
[[nodiscard]] std::filesystem::path temporary_base();
// <base>/kestravon-dev-locks-<real uid>.
[[nodiscard]] std::filesystem::path lock_folder();
// 64 lowercase hexadecimal digits of the SHA-256 of the canonical path text, then ".lock".
[[nodiscard]] SyncExpected<std::string> lock_file_name(const std::filesystem::path& worktree);
// The sweep lock of the run folders: <lock folder>/run-folders.lock.
[[nodiscard]] std::filesystem::path run_folder_sweep_lock();
// A new run folder, <base>/kestravon-git-<6 letters and digits> (mode 0700, with its owner
// lock), made once the folders that killed runs left were removed. WorkspaceStateUnsafe when
// the lock folder or the run folder cannot be made safely.
[[nodiscard]] SyncExpected<support::OwnedFolder> make_run_folder(const EngineSettings& settings);

[[nodiscard]] bool repository_full_name_valid(std::string_view full_name);
// The Git remote base followed by the full name, without ".git".
[[nodiscard]] std::string remote_url_for(const github_settings::GitHubSettings& settings,
                                         std::string_view full_name);

[[nodiscard]] SyncExpected<DevelopmentSyncResult> sync_workspace_at_with_commit_message(
    const store::WorkspaceConfig& config, const std::filesystem::path& worktree,
    const support::SecretBuffer& access_token, const std::optional<std::string>& commit_message,
    const EngineSettings& settings = {});

// The same run inside a hold of the worktree's lock that the caller already took, so that what
// the caller does after the run still sees the worktree as the run left it. A lock of another
// worktree is WorkspaceStateUnsafe.
[[nodiscard]] SyncExpected<DevelopmentSyncResult> sync_workspace_at_with_commit_message_held(
    const WorkspaceLock& held, const store::WorkspaceConfig& config,
    const std::filesystem::path& worktree, const support::SecretBuffer& access_token,
    const std::optional<std::string>& commit_message, const EngineSettings& settings = {});

// Brings the worktree of a repository GitHub now answers under a new full name (renamed or
// transferred, the same repository id) to that name: its origin, the sections git-lfs keeps
// under the old addresses and its owner marker, in that order, under the worktree's lock. The
// worktree's origin and marker must each name one of `old_full_names` or the new name: one wholly
// bound to an old name must pass that name's checks before anything changes, and one a retarget
// cut short left (its origin moved on, its marker not yet) is completed; a worktree already at
// the new name is left as it is. Either way it must pass the checks of the new name after.
// Another binding is RemoteOriginMismatch, and nothing changes.
[[nodiscard]] SyncExpected<void> retarget_worktree(
    const std::filesystem::path& worktree, const std::vector<std::string_view>& old_full_names,
    std::string_view new_full_name, const EngineSettings& settings = {});

// The full names the worktree is bound to, each once: its origin's (when the address is the Git
// remote base followed by a full name) and its owner marker's (when the marker is the engine's).
// A worktree bound to one repository answers its one name; one a retarget cut short left answers
// two; nothing readable answers none. Reads only.
[[nodiscard]] std::vector<std::string> worktree_bound_names(const std::filesystem::path& worktree,
                                                            const EngineSettings& settings = {});

// The same run without a commit message: the engine writes its own.
[[nodiscard]] SyncExpected<DevelopmentSyncResult> sync_workspace_at(
    const store::WorkspaceConfig& config, const std::filesystem::path& worktree,
    const support::SecretBuffer& access_token, const EngineSettings& settings = {});

}  // namespace kestravon::dev_sync
