#include "kestravon/dev_sync/sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "kestravon/dev_sync/credential_cache.h"
#include "kestravon/dev_sync/first_sync.h"
#include "kestravon/dev_sync/object_store_upkeep.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/lock_file.h"
#include "kestravon/support/owned_folder.h"
#include "kestravon/support/sha256.h"
#include "kestravon/support/try.h"

namespace kestravon::dev_sync {
namespace {

using K = DevelopmentSyncErrorKind;

constexpr std::size_t longest_full_name = 201;
constexpr std::string_view kRunFolderPrefix = "kestravon-git-";
constexpr std::size_t socket_path_limit = 100;

bool safe_name_byte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
           c == '.' || c == '/' || c == '_';
}

}  // namespace

std::filesystem::path temporary_base() {
    struct stat st {};
    if (::stat("/private/tmp", &st) == 0 && S_ISDIR(st.st_mode)) {
        return "/private/tmp";
    }
    return "/tmp";
}

std::filesystem::path lock_folder() {
    return temporary_base() / ("kestravon-dev-locks-" + std::to_string(::getuid()));
}

std::filesystem::path run_folder_sweep_lock() {
    return lock_folder() / "run-folders.lock";
}

SyncExpected<std::string> lock_file_name(const std::filesystem::path& worktree) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(worktree, ec);
    if (ec) {
        return fail(K::WorkspaceStateUnsafe);
    }
    auto digest = support::sha256(domain::utf8::to_lossy(canonical.native()));
    if (!digest) {
        return fail(K::GitInternalFailed);
    }
    return *digest + ".lock";
}

namespace {

// The lock file at `file`, created when missing, never through a link, and checked.
SyncExpected<support::LockFile> open_lock_file(const std::filesystem::path& file) {
    auto lock = support::LockFile::open(file, support::LockFileCreation::IfMissing,
                                        support::LockFileOwner::ThisUser);
    if (!lock) {
        return fail(K::WorkspaceStateUnsafe);
    }
    return std::move(*lock);
}

enum class Claim { Held, Busy, Replaced };

// Locks the open file, then confirms that the path still names it: a file removed or replaced
// between the open and the lock would be locked in vain.
SyncExpected<Claim> claim(support::LockFile& lock, const std::filesystem::path& file) {
    if (auto held = lock.hold(support::LockMode::Exclusive); !held) {
        if (held.error().errno_value == EWOULDBLOCK) {
            return Claim::Busy;
        }
        return fail(K::WorkspaceStateUnsafe);
    }
    if (!lock.is_at(file)) {
        lock.release();
        return Claim::Replaced;
    }
    return Claim::Held;
}

constexpr int claim_attempts = 8;

// The lock folder, made when missing. The temporary folder is everyone's: the folder there
// must be this user's own.
bool prepare_lock_folder() {
    return support::prepare_private_folder(lock_folder(), support::Ownership::ThisUser).has_value();
}

}  // namespace

struct WorkspaceLock::Holder {
    Holder(std::filesystem::path lock_file, support::LockFile lock) : file(std::move(lock_file)) {
        held.push_back(std::move(lock));
        watcher = std::jthread([this](const std::stop_token& stop) { watch(stop); });
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() {
        watcher.request_stop();
        watcher.join();
    }

    void watch(const std::stop_token& stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        while (!wake.wait_for(lock, stop, lock_path_check_interval, [] { return false; })) {
            if (stop.stop_requested()) {
                return;
            }
            // Putting the file back is best effort, checked again at the next tick; a throw
            // (memory that ran out) is one more failed attempt, and must not end the program
            // from a thread nobody waits on for a result.
            try {
                put_back_if_gone();
            } catch (...) {
            }
        }
    }

    // Only this thread touches `held` while the watcher runs.
    void put_back_if_gone() {
        for (const auto& lock : held) {
            if (lock.is_at(file)) {
                return;
            }
        }
        auto lock = open_lock_file(file);
        if (!lock) {
            return;
        }
        auto claimed = claim(*lock, file);
        if (claimed && *claimed == Claim::Held) {
            held.push_back(std::move(*lock));
        }
    }

    std::filesystem::path file;
    std::vector<support::LockFile> held;
    std::jthread watcher;
};

WorkspaceLock::WorkspaceLock(std::unique_ptr<Holder> holder) : holder_(std::move(holder)) {}
WorkspaceLock::WorkspaceLock(WorkspaceLock&&) noexcept = default;
WorkspaceLock::~WorkspaceLock() = default;

SyncExpected<WorkspaceLock> WorkspaceLock::acquire(const std::filesystem::path& worktree) {
    KESTRAVON_TRY(name, lock_file_name(worktree));
    if (!prepare_lock_folder()) {
        return fail(K::WorkspaceStateUnsafe);
    }
    std::filesystem::path file = lock_folder() / *name;
    for (int attempt = 0; attempt < claim_attempts; ++attempt) {
        KESTRAVON_TRY(lock, open_lock_file(file));
        KESTRAVON_TRY(claimed, claim(*lock, file));
        if (*claimed == Claim::Busy) {
            return fail(K::SyncInProgress);
        }
        if (*claimed == Claim::Held) {
            return WorkspaceLock(std::make_unique<Holder>(std::move(file), std::move(*lock)));
        }
    }
    return fail(K::WorkspaceStateUnsafe);
}

bool repository_full_name_valid(std::string_view full_name) {
    auto slash = full_name.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == full_name.size() ||
        full_name.find('/', slash + 1) != std::string_view::npos ||
        full_name.size() > longest_full_name) {
        return false;
    }
    for (char c : full_name) {
        if (!safe_name_byte(c)) {
            return false;
        }
    }
    return true;
}

std::string remote_url_for(const github_settings::GitHubSettings& settings,
                           std::string_view full_name) {
    return settings.git_remote_base + std::string(full_name);
}

bool WorkspaceLock::guards(const std::filesystem::path& worktree) const {
    auto name = lock_file_name(worktree);
    return name && holder_ && holder_->file == lock_folder() / *name;
}

SyncExpected<support::OwnedFolder> make_run_folder(const EngineSettings& settings) {
    if (!prepare_lock_folder()) {
        return fail(K::WorkspaceStateUnsafe);
    }
    // A run killed before its tear-down left its folder, and in it a cache daemon that may
    // hold its token for up to 30 s more; a Git command that outlived its killed run may even
    // have made the folder again to start a daemon in it. All go before this run makes its own.
    support::remove_abandoned(
        temporary_base(), kRunFolderPrefix, run_folder_sweep_lock(),
        [&](const std::filesystem::path& left) {
            struct stat socket {};
            const std::filesystem::path path = left / cache_socket_name;
            if (::lstat(path.c_str(), &socket) == 0 && S_ISSOCK(socket.st_mode)) {
                ask_cache_daemon_to_exit(path, settings.programs);
            }
        });
    auto run_folder = support::OwnedFolder::create(temporary_base(), kRunFolderPrefix,
                                                   {.lock = support::OwnerLock::Yes,
                                                    .sweep_lock = run_folder_sweep_lock(),
                                                    .ops = settings.run_folder_ops});
    if (!run_folder) {
        return fail(K::WorkspaceStateUnsafe);
    }
    return std::move(*run_folder);
}

namespace {

// Whether the worktree's file system has no block (or, where it counts them, no inode) left
// for this process.
bool no_room_left(const std::filesystem::path& worktree) {
    struct statvfs disk {};
    if (::statvfs(worktree.c_str(), &disk) != 0) {
        return false;
    }
    const bool privileged = ::geteuid() == 0;
    const auto blocks = privileged ? disk.f_bfree : disk.f_bavail;
    const auto inodes = privileged ? disk.f_ffree : disk.f_favail;
    return blocks == 0 || (disk.f_files > 0 && inodes == 0);
}

// Git does not always say why a write failed ("couldn't write '.../main.lock'"): a run that
// failed without a cause of its own while the worktree's disk has no room left failed for that.
SyncExpected<DevelopmentSyncResult> named_for_a_full_disk(
    SyncExpected<DevelopmentSyncResult> result, const std::filesystem::path& worktree) {
    if (!result &&
        (result.error().kind() == K::GitTransportFailed ||
         result.error().kind() == K::GitInternalFailed) &&
        no_room_left(worktree)) {
        return fail(K::LocalDiskFull);
    }
    return result;
}

// A credential cache of its own for a run, in a new run folder.
SyncExpected<std::unique_ptr<CredentialCacheGuard>> start_credential_cache(
    std::string lines, const support::SecretBuffer& access_token, const EngineSettings& settings) {
    KESTRAVON_TRY(run_folder, make_run_folder(settings));
    std::string socket = (run_folder->path() / cache_socket_name).native();
    if (socket.size() >= socket_path_limit || !domain::utf8::is_valid(socket)) {
        return fail(K::WorkspaceStateUnsafe);
    }
    for (char c : socket) {
        if (!safe_name_byte(c)) {
            return fail(K::WorkspaceStateUnsafe);
        }
    }
    return CredentialCacheGuard::start(std::move(*run_folder), std::move(lines), access_token,
                                       settings.programs);
}

// One run; the caller holds the worktree's lock throughout.
SyncExpected<DevelopmentSyncResult> run_under_lock(const store::WorkspaceConfig& config,
                                                   const std::filesystem::path& worktree,
                                                   const support::SecretBuffer& access_token,
                                                   const std::optional<std::string>& commit_message,
                                                   const EngineSettings& settings) {
    store::WorkspaceConfig record = config;
    record.local_root = worktree;
    if (!repository_full_name_valid(record.repository_full_name)) {
        return fail(K::RepositoryNameInvalid);
    }
    std::string remote_url = remote_url_for(settings.github, record.repository_full_name);
    KESTRAVON_TRY(lines, credential_lines(settings.github, record.repository_full_name));
    const CredentialCacheGuard* cache = nullptr;
    if (settings.credential_session != nullptr) {
        cache = settings.credential_session->serving(*lines, access_token);
    }
    std::unique_ptr<CredentialCacheGuard> own_cache;
    if (cache == nullptr) {
        KESTRAVON_TRY(started, start_credential_cache(std::move(*lines), access_token, settings));
        own_cache = std::move(*started);
        cache = settings.credential_session != nullptr
                    ? settings.credential_session->keep(std::move(own_cache))
                    : own_cache.get();
    }
    auto result = named_for_a_full_disk(
        sync_workspace_with_remote_policy(record, remote_url, cache, commit_message, settings),
        worktree);
    // Before the lock goes, which the caller releases next; a session's cache goes with the
    // session.
    own_cache.reset();
    if (result) {
        // Still under the lock. The run's work is done and pushed: a failure here leaves the
        // loose objects for the next run to pack and does not turn the result into a failure.
        GitRunner runner = GitRunner::create(nullptr, settings.programs, settings.staging);
        RunContext run{runner, worktree, settings.github.lfs_pointer_version_line(),
                       settings.loose_object_threshold};
        (void)pack_loose_objects(run);
    }
    return result;
}

}  // namespace

SyncExpected<DevelopmentSyncResult> sync_workspace_at_with_commit_message(
    const store::WorkspaceConfig& config, const std::filesystem::path& worktree,
    const support::SecretBuffer& access_token, const std::optional<std::string>& commit_message,
    const EngineSettings& settings) {
    KESTRAVON_TRY(lock, WorkspaceLock::acquire(worktree));
    return run_under_lock(config, worktree, access_token, commit_message, settings);
}

SyncExpected<DevelopmentSyncResult> sync_workspace_at_with_commit_message_held(
    const WorkspaceLock& held, const store::WorkspaceConfig& config,
    const std::filesystem::path& worktree, const support::SecretBuffer& access_token,
    const std::optional<std::string>& commit_message, const EngineSettings& settings) {
    if (!held.guards(worktree)) {
        return fail(K::WorkspaceStateUnsafe);
    }
    return run_under_lock(config, worktree, access_token, commit_message, settings);
}

SyncExpected<DevelopmentSyncResult> sync_workspace_at(const store::WorkspaceConfig& config,
                                                      const std::filesystem::path& worktree,
                                                      const support::SecretBuffer& access_token,
                                                      const EngineSettings& settings) {
    return sync_workspace_at_with_commit_message(config, worktree, access_token, std::nullopt,
                                                 settings);
}

}  // namespace kestravon::dev_sync
