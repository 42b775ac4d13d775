#include "kestravon/dev_sync/sync.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kestravon/dev_sync/credential_cache.h"
#include "kestravon/dev_sync/first_sync.h"
#include "kestravon/dev_sync/owned_folder.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/support/sha256.h"

namespace kestravon::dev_sync {
namespace {

using K = DevelopmentSyncErrorKind;

constexpr std::size_t longest_full_name = 201;
constexpr std::size_t socket_path_limit = 100;

bool safe_name_byte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
           c == '.' || c == '/' || c == '_';
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    domain::utf8::for_each_code_point_lossy(bytes, [&](char32_t c, std::string_view raw) {
        if (c == 0xfffd && raw.size() == 1 && static_cast<unsigned char>(raw[0]) >= 0x80) {
            domain::utf8::append(out, c);
        } else {
            out.append(raw);
        }
    });
    return out;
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

SyncExpected<std::string> lock_file_name(const std::filesystem::path& worktree) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(worktree, ec);
    if (ec) {
        return fail(K::WorkspaceStateUnsafe);
    }
    auto digest = support::sha256(lossy_utf8(canonical.native()));
    if (!digest) {
        return fail(K::GitInternalFailed);
    }
    return *digest + ".lock";
}

SyncExpected<WorkspaceLock> WorkspaceLock::acquire(const std::filesystem::path& worktree) {
    auto name = lock_file_name(worktree);
    if (!name) {
        return std::unexpected(name.error());
    }
    std::filesystem::path folder = lock_folder();
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        return fail(K::WorkspaceStateUnsafe);
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        ::chmod(folder.c_str(), 0700) != 0) {
        return fail(K::WorkspaceStateUnsafe);
    }
    std::filesystem::path file = folder / *name;
    support::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return fail(K::WorkspaceStateUnsafe);
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != ::getuid() || ::fchmod(fd.get(), 0600) != 0) {
        return fail(K::WorkspaceStateUnsafe);
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return fail(errno == EWOULDBLOCK ? K::SyncInProgress : K::WorkspaceStateUnsafe);
    }
    return WorkspaceLock(std::move(fd));
}

WorkspaceLock::~WorkspaceLock() {
    if (fd_) {
        ::flock(fd_.get(), LOCK_UN);
    }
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

SyncExpected<DevelopmentSyncResult> sync_workspace_at_with_commit_message(
    const store::WorkspaceConfig& config, const std::filesystem::path& worktree,
    const support::SecretBuffer& access_token, const std::optional<std::string>& commit_message,
    const EngineSettings& settings) {
    store::WorkspaceConfig record = config;
    record.local_root = worktree;
    auto lock = WorkspaceLock::acquire(worktree);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    if (!repository_full_name_valid(record.repository_full_name)) {
        return fail(K::RepositoryNameInvalid);
    }
    std::string remote_url = remote_url_for(settings.github, record.repository_full_name);
    auto lines = credential_lines(settings.github, record.repository_full_name);
    if (!lines) {
        return std::unexpected(lines.error());
    }
    auto run_folder = OwnedFolder::create(temporary_base(), "kestravon-git-");
    if (!run_folder) {
        return fail(K::WorkspaceStateUnsafe);
    }
    std::string socket = (run_folder->path() / "credential.sock").native();
    if (socket.size() >= socket_path_limit || !domain::utf8::is_valid(socket)) {
        return fail(K::WorkspaceStateUnsafe);
    }
    for (char c : socket) {
        if (!safe_name_byte(c)) {
            return fail(K::WorkspaceStateUnsafe);
        }
    }
    auto guard = CredentialCacheGuard::start(std::move(*run_folder), std::move(*lines),
                                             access_token, settings.programs);
    if (!guard) {
        return std::unexpected(guard.error());
    }
    auto result = sync_workspace_with_remote_policy(record, remote_url, guard->get(),
                                                    commit_message, settings);
    guard->reset();  // before the lock goes, which the caller's scope releases next
    return result;
}

SyncExpected<DevelopmentSyncResult> sync_workspace_at(const store::WorkspaceConfig& config,
                                                      const std::filesystem::path& worktree,
                                                      const support::SecretBuffer& access_token,
                                                      const EngineSettings& settings) {
    return sync_workspace_at_with_commit_message(config, worktree, access_token, std::nullopt,
                                                 settings);
}

}  // namespace kestravon::dev_sync
