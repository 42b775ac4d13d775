/*
 * Hands an access token to Git through Git's own credential cache daemon, whose socket lies in a
 * run folder that the guard owns. start() builds the guard, stores the token once and waits for
 * the socket; approve() can be called again later to renew the store, and the destructor rejects
 * the credential, stops the daemon and removes the folder. A mutex guards the time of the last
 * store, which approve() changes although it is const. CredentialSession holds one guard at a time
 * and gives it out only while its lines and token still match.
 */
#include "kestravon/dev_sync/credential_cache.h"
#include "kestravon/support/try.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace kestravon::dev_sync {
namespace {

using K = DevelopmentSyncErrorKind;

constexpr auto socket_wait = std::chrono::seconds(1);
constexpr auto socket_poll = std::chrono::milliseconds(10);
// A store younger than this is not repeated.
constexpr auto store_again_after = std::chrono::seconds(10);
// A store that approve() skips is under ten seconds old, so with this bound the credential still
// has more than half of its cache life left.
static_assert(store_again_after < std::chrono::seconds(credential_cache_timeout_seconds) / 2);

}  // namespace

// The closing blank line is left to the callers: approve() has to add the password before it,
// while tear_down() adds it straight away.
SyncExpected<std::string> credential_lines(const github_settings::GitHubSettings& settings,
                                           std::string_view full_name) {
    auto base = github_settings::parse_base_url(settings.git_remote_base);
    if (!base) {
        return fail(K::CredentialTransportFailed);
    }
    return fmt::format("protocol={}\nhost={}\npath={}\nusername=x-access-token\n", base->scheme,
                       base->credential_host(), full_name);
}

void ask_cache_daemon_to_exit(const std::filesystem::path& socket,
                              const ProgramLocation& location) {
    if (auto git = choose_git_program(location.system_git, "/usr/bin:/bin")) {
        support::process::SpawnOptions exit_command;
        exit_command.program = *git;
        exit_command.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C"};
        exit_command.arguments = {"credential-cache", "--socket=" + socket.string(), "exit"};
        (void)execute(exit_command, std::nullopt, credential_time_limit);
    }
}

// Members are initialised in the order the class declares them, so socket_path_ and cache_helper_
// must stay declared before run_folder_; otherwise they would read the path of a folder already
// moved from.
CredentialCacheGuard::CredentialCacheGuard(support::OwnedFolder run_folder, std::string lines,
                                           support::SecretBuffer token, ProgramLocation location)
    : socket_path_(run_folder.path() / cache_socket_name),
      cache_helper_(fmt::format("cache --timeout={} --socket={}", credential_cache_timeout_seconds,
                                (run_folder.path() / cache_socket_name).string())),
      credential_lines_(std::move(lines)),
      access_token_(std::move(token)),
      run_folder_(std::move(run_folder)),
      location_(std::move(location)) {}

SyncExpected<std::unique_ptr<CredentialCacheGuard>> CredentialCacheGuard::start(
    support::OwnedFolder run_folder, std::string lines, const support::SecretBuffer& access_token,
    const ProgramLocation& location) {
    std::unique_ptr<CredentialCacheGuard> guard(new CredentialCacheGuard(
        std::move(run_folder), std::move(lines), access_token.duplicate(), location));
    KESTRAVON_TRY(guard->set_up());  // on failure the guard's destructor tears down
    return guard;
}

CredentialCacheGuard::~CredentialCacheGuard() {
    tear_down();
}

SyncExpected<void> CredentialCacheGuard::approve() const {
    // The cache counts the credential's life from the store, which comes after this moment.
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(stored_mutex_);
        if (stored_at_ && now - *stored_at_ < store_again_after) {
            return {};
        }
    }
    support::SecretBuffer input;
    input.append(credential_lines_);
    input.append("password=");
    input.append(access_token_.view());
    input.append("\n\n");
    GitRunner runner = GitRunner::create(this, location_);
    KESTRAVON_TRY(out, runner.run_credential("credential", "approve", input.view()));
    if (out->status != 0) {
        return fail(classify_git_failure(out->stderr_bytes));
    }
    // Reached only after Git reported success, so a failed store leaves the old time in place and
    // the next call tries again.
    std::lock_guard lock(stored_mutex_);
    stored_at_ = now;
    return {};
}

SyncExpected<void> CredentialCacheGuard::set_up() {
    if (auto stored = approve(); !stored) {
        if (stored.error().kind() == K::GitInternalFailed) {
            return fail(K::CredentialTransportFailed);
        }
        return stored;
    }
    struct stat st {};
    auto deadline = std::chrono::steady_clock::now() + socket_wait;
    // Polls every 10 ms for up to a second. The separate stat() after the loop decides, so a
    // socket that appears during the last sleep still counts.
    while (::stat(socket_path_.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(socket_poll);
    }
    if (::stat(socket_path_.c_str(), &st) != 0) {
        return fail(K::CredentialTransportFailed);
    }
    if (::chmod(socket_path_.c_str(), 0600) != 0) {
        return fail(K::CredentialTransportFailed);
    }
    return {};
}

// The order matters: the reject needs a daemon that still answers, and the socket must exist for
// the exit request. Failures are ignored because the destructor has nobody to report them to.
void CredentialCacheGuard::tear_down() {
    {
        std::string reject = credential_lines_ + "\n";
        GitRunner runner = GitRunner::create(this, location_);
        (void)runner.run_credential("credential", "reject", reject);
    }
    ask_cache_daemon_to_exit(socket_path_, location_);
    ::unlink(socket_path_.c_str());
    run_folder_.remove();
    access_token_.clear();
}

bool CredentialCacheGuard::serves(std::string_view lines,
                                  const support::SecretBuffer& token) const {
    return credential_lines_ == lines && access_token_.view() == token.view();
}

const CredentialCacheGuard* CredentialSession::serving(std::string_view lines,
                                                       const support::SecretBuffer& token) const {
    return guard_ != nullptr && guard_->serves(lines, token) ? guard_.get() : nullptr;
}

// Replacing a guard destroys the former one, which runs its tear_down(), so pointers handed out
// earlier by serving() or keep() must not be used afterwards.
const CredentialCacheGuard* CredentialSession::keep(std::unique_ptr<CredentialCacheGuard> guard) {
    guard_ = std::move(guard);
    return guard_.get();
}

}  // namespace kestravon::dev_sync
