// The per-run credential cache: Git's own credential-cache daemon on a private socket, holding
// the access token for the length of one run.
//
// The token travels only through standard input of "git credential approve"; it is never an
// argument, an environment variable or a file. The guard keeps its own copy of the token and
// every approve input in wiped buffers. start() stores the credential, waits up to 1 s for the
// socket and restricts it to 0600; a failure there tears the cache down before returning.
// Dropping the guard always tears down: reject, tell the daemon to exit, remove the socket and
// the run folder, wipe the token. Tear-down failures are ignored.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestravon/dev_sync/git_runner.h"
#include "kestravon/dev_sync/outcome.h"
#include "kestravon/github_settings/github_settings.h"
#include "kestravon/support/owned_folder.h"
#include "kestravon/support/secret.h"

namespace kestravon::dev_sync {

inline constexpr int credential_cache_timeout_seconds = 30;
// The cache daemon's socket in the run folder.
inline constexpr const char* cache_socket_name = "credential.sock";

// The credential description without its password: protocol and host (with a non-default
// port) of the Git remote base, the repository path and the fixed user name.
[[nodiscard]] SyncExpected<std::string> credential_lines(
    const github_settings::GitHubSettings& settings, std::string_view full_name);

// Tells the cache daemon listening on `socket` to exit ("git credential-cache exit", under a
// cleared environment and the credential commands' 5 s limit); its outcome is not looked at.
void ask_cache_daemon_to_exit(const std::filesystem::path& socket, const ProgramLocation& location);

class CredentialCacheGuard {
  public:
    // Builds the guard (taking the run folder and a copy of the token) and sets the cache up.
    [[nodiscard]] static SyncExpected<std::unique_ptr<CredentialCacheGuard>> start(
        support::OwnedFolder run_folder, std::string credential_lines,
        const support::SecretBuffer& access_token, const ProgramLocation& location);

    CredentialCacheGuard(const CredentialCacheGuard&) = delete;
    CredentialCacheGuard& operator=(const CredentialCacheGuard&) = delete;
    ~CredentialCacheGuard();

    // Stores the credential in the cache again (it lives 30 s after each store), unless the
    // last store is younger than 10 s: the cache then still holds it for 20 s more, and Git
    // asks for it at its first request to the host.
    [[nodiscard]] SyncExpected<void> approve() const;

    [[nodiscard]] const std::filesystem::path& socket_path() const { return socket_path_; }
    [[nodiscard]] const std::string& cache_helper() const { return cache_helper_; }
    [[nodiscard]] const std::string& lines() const { return credential_lines_; }
    // Whether this cache serves `lines` with `token`.
    [[nodiscard]] bool serves(std::string_view lines, const support::SecretBuffer& token) const;

  private:
    CredentialCacheGuard(support::OwnedFolder run_folder, std::string lines,
                         support::SecretBuffer token, ProgramLocation location);
    [[nodiscard]] SyncExpected<void> set_up();
    void tear_down();

    std::filesystem::path socket_path_;
    std::string cache_helper_;
    std::string credential_lines_;
    support::SecretBuffer access_token_;
    support::OwnedFolder run_folder_;
    ProgramLocation location_;
    // When the last successful store began.
    mutable std::mutex stored_mutex_;
    mutable std::optional<std::chrono::steady_clock::time_point> stored_at_;
};

// One credential cache kept over the runs of one caller on one worktree (the runs of a mapped
// sync): the first run starts it, a later run for the same repository and token uses it instead
// of starting its own, and dropping the session tears it down. A run for another repository or
// token starts its own and keeps that one instead.
class CredentialSession {
  public:
    CredentialSession() = default;
    CredentialSession(const CredentialSession&) = delete;
    CredentialSession& operator=(const CredentialSession&) = delete;
    ~CredentialSession() = default;

    // The kept cache when it serves `lines` with `token`, else none.
    [[nodiscard]] const CredentialCacheGuard* serving(std::string_view lines,
                                                      const support::SecretBuffer& token) const;
    // Keeps `guard` from now on, tearing down the one kept before.
    const CredentialCacheGuard* keep(std::unique_ptr<CredentialCacheGuard> guard);

  private:
    std::unique_ptr<CredentialCacheGuard> guard_;
};

}  // namespace kestravon::dev_sync
