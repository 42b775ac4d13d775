/*
 * Holds the setup state that commands share: the GitHub settings, the data root, the account
 * connector, the sync gate and the selection. Account calls go through the connector, whose errors
 * are wrapped in SetupError. Project records are read through a ProjectRegistryStore made anew for
 * each request, and load_configured_workspace uses it to pick the named workspace or the active
 * one. The gate can be either tried or waited for.
 */
#include "kestravon/setup/setup_runtime.h"

#include "kestravon/github_account/keychain_store.h"
#include "kestravon/github_account/secret_service_backend.h"
#include "kestravon/support/try.h"

namespace kestravon::setup {

using github_account::DeviceFlowPoll;
using github_account::DeviceFlowPrompt;
using github_account::GitHubAccessToken;

SetupResult<std::unique_ptr<SetupRuntime>> SetupRuntime::create(
    github_settings::GitHubSettings settings, std::filesystem::path data_root,
    github_account::ConnectorRuntime runtime,
    std::shared_ptr<github_account::GitHubCredentialStore> store) {
    // Built before settings and data_root are moved below, since it still reads the client id and
    // both base addresses. Every connector failure becomes GitHubNotConfigured, whatever its
    // cause.
    auto connector = github_account::GitHubAccountConnector::create(
        settings.oauth_client_id, settings.web_base, settings.api_base, std::move(store),
        std::move(runtime));
    if (!connector) {
        return std::unexpected(SetupError::Kind::GitHubNotConfigured);
    }
    return std::unique_ptr<SetupRuntime>(
        new SetupRuntime(std::move(settings), std::move(data_root), std::move(*connector)));
}

SetupResult<std::unique_ptr<SetupRuntime>> SetupRuntime::create_with_platform_store(
    github_settings::GitHubSettings settings, std::filesystem::path data_root,
    github_account::ConnectorRuntime runtime) {
    auto store = std::make_shared<github_account::PlatformGitHubCredentialStore>(
        github_account::make_secret_service_backend());
    return create(std::move(settings), std::move(data_root), std::move(runtime), std::move(store));
}

// Never waits: a held gate is reported at once as SyncInProgress. On success the Guard moves to
// the caller, which holds the gate for as long as it keeps the Guard.
SetupResult<support::AsyncMutex::Guard> SetupRuntime::try_sync_gate() {
    auto guard = sync_gate_.try_lock();
    if (!guard) {
        return std::unexpected(SetupError::Kind::SyncInProgress);
    }
    return std::move(*guard);
}

// Suspends the coroutine until the gate is free, so unlike try_sync_gate it has no error to
// return.
asio::awaitable<support::AsyncMutex::Guard> SetupRuntime::wait_sync_gate() {
    co_return co_await sync_gate_.lock();
}

asio::awaitable<SetupResult<GitHubAccessToken>> SetupRuntime::access_token() {
    // Taken and released at once: nothing waits on the mode's lock while the token is fetched.
    { auto mode = credential_mode_.read(); }
    auto token = co_await connector_->access_token();
    if (!token) {
        co_return std::unexpected(SetupError(token.error()));
    }
    co_return std::move(*token);
}

asio::awaitable<SetupResult<GitHubAccessToken>> SetupRuntime::validated_access_token() {
    { auto mode = credential_mode_.read(); }
    auto token = co_await connector_->validated_access_token();
    if (!token) {
        co_return std::unexpected(SetupError(token.error()));
    }
    co_return std::move(*token);
}

// Both flags are fixed at false, so view_of_registry reports kSystemSecureStorage as the
// credential mode.
std::pair<bool, bool> SetupRuntime::development_credential_mode_status() {
    { auto mode = credential_mode_.read(); }
    return {false, false};
}

SetupResult<store::ProjectRegistryStore> SetupRuntime::registry_store() const {
    return store::ProjectRegistryStore(data_root_, settings_);
}

asio::awaitable<SetupResult<DeviceFlowPrompt>> SetupRuntime::begin_github_connection() {
    // This guard lives until the coroutine ends, so the mode stays read-locked across the awaited
    // connector call, unlike in access_token. The poll, resume, retry, cancel and disconnect calls
    // below hold it the same way.
    auto mode = credential_mode_.read();
    auto prompt = co_await connector_->begin();
    if (!prompt) {
        co_return std::unexpected(SetupError(prompt.error()));
    }
    co_return std::move(*prompt);
}

asio::awaitable<SetupResult<DeviceFlowPoll>> SetupRuntime::poll_github_connection() {
    auto mode = credential_mode_.read();
    auto answer = co_await connector_->poll();
    if (!answer) {
        co_return std::unexpected(SetupError(answer.error()));
    }
    co_return std::move(*answer);
}

asio::awaitable<SetupResult<DeviceFlowPoll>> SetupRuntime::resume_github_connection() {
    auto mode = credential_mode_.read();
    auto answer = co_await connector_->resume_authorized_account();
    if (!answer) {
        co_return std::unexpected(SetupError(answer.error()));
    }
    co_return std::move(*answer);
}

asio::awaitable<SetupResult<DeviceFlowPoll>> SetupRuntime::retry_github_credential_storage() {
    auto mode = credential_mode_.read();
    auto answer = co_await connector_->retry_pending_credential_storage();
    if (!answer) {
        co_return std::unexpected(SetupError(answer.error()));
    }
    co_return std::move(*answer);
}

asio::awaitable<void> SetupRuntime::cancel_github_connection() {
    auto mode = credential_mode_.read();
    co_await connector_->cancel_connection();
}

asio::awaitable<SetupResult<void>> SetupRuntime::disconnect_github_account() {
    auto mode = credential_mode_.read();
    // The order matters: the pending connection is cancelled before the credential is cleared, and
    // the selection is reset last. A failed clear returns early and leaves the selection as it
    // was.
    co_await connector_->cancel_connection();
    if (auto cleared = co_await connector_->clear_credential(); !cleared) {
        co_return std::unexpected(SetupError(cleared.error()));
    }
    auto selection = selection_.lock();
    if (!selection) {
        // The keychain item is gone already.
        co_return std::unexpected(SetupError::Kind::CredentialStorageUnavailable);
    }
    **selection = SetupSelection{};
    co_return SetupResult<void>{};
}

// An id given by the caller must load or its error is returned; there is no fallback to the active
// workspace.
SetupResult<store::WorkspaceConfig> load_configured_workspace(
    const SetupRuntime& runtime, std::optional<std::string_view> workspace_id) {
    KESTRAVON_TRY(registry, runtime.registry_store());
    if (workspace_id) {
        auto config = registry->load_workspace(*workspace_id);
        if (!config) {
            return std::unexpected(project_registry_error(config.error()));
        }
        return std::move(*config);
    }
    auto active = registry->active_workspace();
    if (!active) {
        return std::unexpected(project_registry_error(active.error()));
    }
    // active holds an optional inside a result: a readable registry without an active workspace is
    // no registry error, so it gets its own kind here.
    if (!*active) {
        return std::unexpected(SetupError::Kind::WorkspaceNotConfigured);
    }
    return std::move(**active);
}

}  // namespace kestravon::setup
