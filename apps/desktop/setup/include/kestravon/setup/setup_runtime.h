// SetupRuntime: the setup state that lives as long as the desktop application, shared by every
// setup, connection and sync command.
//
// It carries the data root, read once at start-up, under which the project list, the projects'
// folders and the stored preference live; it owns the GitHub account connector, the credential mode
// behind a lock that is only ever read, the selection under setup (the account, its repositories
// and the chosen folders, kept in memory only) and the sync gate, which admits one sync cycle, one
// configuration change or one readme save at a time.
//
// Locks. The selection is a blocking lock held only while it is copied or replaced, never
// across a suspension; a holder that fails under it poisons it, and every later use answers
// Unavailable. The sync gate is asynchronous and held for the holder's whole operation: the
// configuration commands and the automatic loop try it (SyncInProgress at once when it is
// held), interactive cycles wait for it. Whoever needs both takes the gate first and the
// selection afterwards, briefly.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kestravon/github_account/connector.h"
#include "kestravon/github_account/credential_store.h"
#include "kestravon/github_account/device_flow.h"
#include "kestravon/github_account/records.h"
#include "kestravon/github_settings/github_settings.h"
#include "kestravon/setup/setup_error.h"
#include "kestravon/store/project_registry.h"
#include "kestravon/store/workspace_config.h"
#include "kestravon/support/async_mutex.h"
#include "kestravon/support/poison_mutex.h"

namespace kestravon::setup {

// How the GitHub credential is stored: this system has the one mode, the platform's secure
// storage ("system_secure_storage").
enum class CredentialMode { SystemSecureStorage };

// The lock over the credential mode. Nothing ever changes the mode, so only the read side
// exists and a reader never waits; holders are counted, so that what holds it can be seen.
class CredentialModeLock {
  public:
    class ReadGuard {
      public:
        ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&&) = delete;
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;
        ~ReadGuard() {
            if (lock_ != nullptr) {
                --lock_->readers_;
            }
        }
        [[nodiscard]] CredentialMode mode() const { return lock_->mode_; }

      private:
        friend class CredentialModeLock;
        explicit ReadGuard(CredentialModeLock& lock) : lock_(&lock) { ++lock_->readers_; }
        CredentialModeLock* lock_;
    };

    [[nodiscard]] ReadGuard read() { return ReadGuard(*this); }
    [[nodiscard]] std::size_t readers() const { return readers_.load(); }

  private:
    const CredentialMode mode_ = CredentialMode::SystemSecureStorage;
    std::atomic<std::size_t> readers_{0};
};

// The choices of the setup flow, in memory only; empty when the runtime is built.
struct SetupSelection {
    // In ascending byte order of the full name; installation id 0 marks a public repository.
    std::vector<github_account::GitHubRepository> repositories;
    std::optional<github_account::GitHubAccount> account;
    std::optional<store::FolderCandidate> shared_folder;
    std::optional<store::FolderCandidate> knowledge_folder;
};

template <typename T>
using SetupResult = std::expected<T, SetupError>;

class SetupRuntime {
  public:
    // The runtime of the projects under `data_root`, with the connector over `store` from the
    // settings' OAuth client identifier and web and API bases. A connector that cannot be built
    // is GitHubNotConfigured; start-up then stops.
    [[nodiscard]] static SetupResult<std::unique_ptr<SetupRuntime>> create(
        github_settings::GitHubSettings settings, std::filesystem::path data_root,
        github_account::ConnectorRuntime runtime,
        std::shared_ptr<github_account::GitHubCredentialStore> store);
    // The same over the platform keychain (the Secret Service).
    [[nodiscard]] static SetupResult<std::unique_ptr<SetupRuntime>> create_with_platform_store(
        github_settings::GitHubSettings settings, std::filesystem::path data_root,
        github_account::ConnectorRuntime runtime);

    SetupRuntime(const SetupRuntime&) = delete;
    SetupRuntime& operator=(const SetupRuntime&) = delete;
    ~SetupRuntime() = default;

    [[nodiscard]] github_account::GitHubAccountConnector& connector() { return *connector_; }
    [[nodiscard]] const github_settings::GitHubSettings& settings() const { return settings_; }
    [[nodiscard]] const std::filesystem::path& data_root() const { return data_root_; }
    [[nodiscard]] CredentialModeLock& credential_mode() { return credential_mode_; }
    [[nodiscard]] support::PoisonMutex<SetupSelection>& selection() { return selection_; }
    [[nodiscard]] support::AsyncMutex& sync_gate() { return sync_gate_; }

    // The gate at once, or SyncInProgress while it is held.
    [[nodiscard]] SetupResult<support::AsyncMutex::Guard> try_sync_gate();
    // The gate, once every earlier holder and waiter is done.
    [[nodiscard]] asio::awaitable<support::AsyncMutex::Guard> wait_sync_gate();

    // The stored access token, refreshed when due; an account error keeps its own code.
    [[nodiscard]] asio::awaitable<SetupResult<github_account::GitHubAccessToken>> access_token();
    // access_token(), confirmed by a request for the signed-in user.
    [[nodiscard]] asio::awaitable<SetupResult<github_account::GitHubAccessToken>>
    validated_access_token();
    // (available, active): this system offers no development credential mode.
    [[nodiscard]] std::pair<bool, bool> development_credential_mode_status();

    // A project-list store over the data root.
    [[nodiscard]] SetupResult<store::ProjectRegistryStore> registry_store() const;

    // The connection operations, each holding the credential mode's read side around its
    // connector call.
    [[nodiscard]] asio::awaitable<SetupResult<github_account::DeviceFlowPrompt>>
    begin_github_connection();
    [[nodiscard]] asio::awaitable<SetupResult<github_account::DeviceFlowPoll>>
    poll_github_connection();
    [[nodiscard]] asio::awaitable<SetupResult<github_account::DeviceFlowPoll>>
    resume_github_connection();
    [[nodiscard]] asio::awaitable<SetupResult<github_account::DeviceFlowPoll>>
    retry_github_credential_storage();
    [[nodiscard]] asio::awaitable<void> cancel_github_connection();
    // Cancels, deletes the stored credential and empties the selection; the projects keep
    // their logins. A selection that cannot be locked is CredentialStorageUnavailable.
    [[nodiscard]] asio::awaitable<SetupResult<void>> disconnect_github_account();

  private:
    SetupRuntime(github_settings::GitHubSettings settings, std::filesystem::path data_root,
                 std::shared_ptr<github_account::GitHubAccountConnector> connector)
        : settings_(std::move(settings)),
          data_root_(std::move(data_root)),
          connector_(std::move(connector)) {}

    const github_settings::GitHubSettings settings_;
    const std::filesystem::path data_root_;
    const std::shared_ptr<github_account::GitHubAccountConnector> connector_;
    CredentialModeLock credential_mode_;
    support::PoisonMutex<SetupSelection> selection_;
    support::AsyncMutex sync_gate_;
};

// The project of `workspace_id`, or the active one without it. Without an id, only an empty
// project list is WorkspaceNotConfigured: the list names its first project active when none is.
// Takes no lock.
[[nodiscard]] SetupResult<store::WorkspaceConfig> load_configured_workspace(
    const SetupRuntime& runtime, std::optional<std::string_view> workspace_id);

}  // namespace kestravon::setup
