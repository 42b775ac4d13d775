// The client of the user's GitHub account: authenticated REST reads, the access token with its
// refresh, and the listing of every repository the GitHub App may reach.
//
// One connector is built at start-up and shared by every command for the life of the process.
// Its operations are coroutines on the shared executor; HTTP requests and keychain calls run on
// the blocking pool.
//
// Refreshing. GitHub's refresh tokens work once, so two refreshes must never overlap: a caller
// that finds a refresh due takes the refresh lock, and reads the credential again once it holds
// it, because the holder before it may just have replaced it. When the refreshed credential
// cannot be saved, the connector keeps it in memory (the stored one is spent by now), uses it,
// and tries the save again on each later call until one succeeds. clear_credential() takes the
// same lock, so a disconnect waits for a refresh in flight and is not undone by its save, and
// it drops the credential held in memory. store_credential() (a new sign-in) replaces it.
//
// Signing in (device flow). begin() asks GitHub for a device code and keeps one device-flow
// session; poll() asks for the token at most as often as the session allows and, once GitHub
// hands it out, loads the account, saves the new credential and answers the account. A
// credential the keychain refuses is held in memory for 600 s for
// retry_pending_credential_storage(); cancel_connection() drops the session and that
// credential. A generation counter, raised by begin and cancel before they take any lock,
// guards every later step of a poll whose request is out: a step whose session is no longer
// current answers ConnectionNotStarted. Locks: the session lock is never held across a GitHub
// request or the account listing, but across the keychain save of a sign-in; where both are
// held, the session lock comes before the held-credential lock. The held credential's expiry
// task keeps only a weak reference to it and expires only the credential it was started for.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestravon/github_account/account_error.h"
#include "kestravon/github_account/credential_store.h"
#include "kestravon/github_account/device_flow.h"
#include "kestravon/github_account/records.h"
#include "kestravon/github_account/stored_credential.h"
#include "kestravon/github_account/token.h"
#include "kestravon/http/client.h"
#include "kestravon/support/async_mutex.h"
#include "kestravon/support/blocking_pool.h"
#include "kestravon/support/clock.h"
#include "kestravon/support/try.h"

namespace kestravon::github_account {

inline constexpr std::string_view kUserAgent = "Kestravon/0.1.0";
// A stored credential longer than this is not parsed at all.
inline constexpr std::size_t kStoredCredentialCap = 16384;

// The base URL rule: the address must pass http::normalized_base (https, or http for a
// loopback host only); the base keeps only its scheme, host and port. EndpointInvalid otherwise.
[[nodiscard]] std::expected<std::string, GitHubAccountError> validated_https_base(
    std::string_view address);

// A refresh is due only when the access token has an expiry and it is at most now + 300 s.
[[nodiscard]] bool credential_requires_refresh(const StoredCredential& credential,
                                               std::uint64_t now);

// What the connector last learned of the keychain item: Unknown until a load, save or delete
// of it answered; a keychain that could not be read leaves it as it was.
enum class CredentialPresence : std::uint8_t { Unknown, Stored, Absent };

struct ConnectorRuntime {
    std::shared_ptr<support::BlockingPool> pool;
    std::shared_ptr<support::Clock> clock;
    // Certificate authorities trusted for the web and API bases instead of the system's; empty
    // (the product) trusts the system's.
    std::filesystem::path ca_file = {};
};

class GitHubAccountConnector {
  public:
    // Every failure is EndpointInvalid: a client identifier of 0 or more than 200 bytes, a base
    // that fails validated_https_base, or an HTTP client that cannot be built.
    [[nodiscard]] static std::expected<std::shared_ptr<GitHubAccountConnector>, GitHubAccountError>
    create(std::string_view client_id, std::string_view web_base, std::string_view api_base,
           std::shared_ptr<GitHubCredentialStore> store, ConnectorRuntime runtime);

    GitHubAccountConnector(const GitHubAccountConnector&) = delete;
    GitHubAccountConnector& operator=(const GitHubAccountConnector&) = delete;
    ~GitHubAccountConnector() = default;

    // One authenticated GET of the API base joined with `path`, decoded as Record (a type with
    // a static decode(const support::json::Value&)). A redirect to the API host is followed. No
    // answer, or a spent rate limit, is ProviderUnavailable; any other status than 200
    // ProviderRejected; an unreadable or undecodable body ResponseInvalid.
    template <typename Record>
    [[nodiscard]] asio::awaitable<std::expected<Record, GitHubAccountError>> get_json(
        std::string path, std::string_view token) const;

    // The stored access token, refreshed first when it expires within 300 s.
    [[nodiscard]] asio::awaitable<std::expected<GitHubAccessToken, GitHubAccountError>>
    access_token();

    // access_token(), confirmed by a request for the signed-in user, whose login and avatar
    // address must both be non-empty (else ResponseInvalid).
    [[nodiscard]] asio::awaitable<std::expected<GitHubAccessToken, GitHubAccountError>>
    validated_access_token();

    // The signed-in user and every repository of every installation the user can reach,
    // sorted by full name (bytewise, stable), adjacent duplicates by id dropped.
    [[nodiscard]] asio::awaitable<
        std::expected<std::pair<GitHubAccount, std::vector<GitHubRepository>>, GitHubAccountError>>
    load_account(std::string_view token) const;

    // The storage probe of the credential store.
    [[nodiscard]] asio::awaitable<std::expected<void, GitHubAccountError>>
    preflight_credential_storage();

    // Saves a new credential (a sign-in) in place of the stored one and of any held in memory.
    [[nodiscard]] asio::awaitable<std::expected<void, GitHubAccountError>> store_credential(
        const StoredCredential& credential);

    // Deletes the stored credential (an absent one counts as deleted) and the one held in
    // memory, after any refresh in flight has finished.
    [[nodiscard]] asio::awaitable<std::expected<void, GitHubAccountError>> clear_credential();

    // What the last load, save or delete of the stored credential learned; takes no lock.
    [[nodiscard]] CredentialPresence credential_presence() const { return presence_.load(); }
    // The same, reading the keychain item first while nothing has been learned yet.
    [[nodiscard]] asio::awaitable<CredentialPresence> check_credential_presence();

    // Starts a sign-in. Refused with StorageRetryAvailable while a held credential's 600 s
    // run; a probe of the keychain precedes every request.
    [[nodiscard]] asio::awaitable<std::expected<DeviceFlowPrompt, GitHubAccountError>> begin();
    // One token request of the session, or a pending answer without a request when the
    // session's next poll is not due yet or another poll's request is out.
    [[nodiscard]] asio::awaitable<std::expected<DeviceFlowPoll, GitHubAccountError>> poll();
    // Drops the session and the held credential; never fails.
    [[nodiscard]] asio::awaitable<void> cancel_connection();
    // The account of the stored credential (refreshed when due); always connected.
    [[nodiscard]] asio::awaitable<std::expected<DeviceFlowPoll, GitHubAccountError>>
    resume_authorized_account();
    // Saves the held credential again; nothing goes to GitHub. Always connected.
    [[nodiscard]] asio::awaitable<std::expected<DeviceFlowPoll, GitHubAccountError>>
    retry_pending_credential_storage();

    [[nodiscard]] const std::string& client_id() const { return client_id_; }
    [[nodiscard]] const std::string& web_base() const { return web_base_; }
    [[nodiscard]] const std::string& api_base() const { return api_base_; }
    [[nodiscard]] const http::HttpClient& http_client() const { return http_; }
    [[nodiscard]] const ConnectorRuntime& runtime() const { return runtime_; }

  private:
    GitHubAccountConnector(std::string client_id, std::string web_base, std::string api_base,
                           http::HttpClient http, std::shared_ptr<GitHubCredentialStore> store,
                           ConnectorRuntime runtime)
        : client_id_(std::move(client_id)),
          web_base_(std::move(web_base)),
          api_base_(std::move(api_base)),
          http_(std::move(http)),
          store_(std::move(store)),
          runtime_(std::move(runtime)) {}

    [[nodiscard]] asio::awaitable<std::expected<support::json::Value, GitHubAccountError>>
    get_json_value(std::string path, std::string_view token) const;
    // The keychain item's text, noting what the answer says of its presence.
    [[nodiscard]] asio::awaitable<std::expected<support::SecretBuffer, GitHubAccountError>>
    load_credential_text();
    void note_presence_write(CredentialPresence presence);
    [[nodiscard]] asio::awaitable<std::expected<StoredCredential, GitHubAccountError>>
    load_stored_credential();
    [[nodiscard]] asio::awaitable<std::expected<void, GitHubAccountError>> save_credential_text(
        const support::SecretBuffer& text);
    [[nodiscard]] asio::awaitable<std::expected<StoredCredential, GitHubAccountError>> refresh(
        const StoredCredential& credential, std::uint64_t now);
    // A new credential's JSON text in place of the stored one and of any held in memory.
    [[nodiscard]] asio::awaitable<std::expected<void, GitHubAccountError>> store_credential_text(
        const support::SecretBuffer& text);

    struct DeviceFlowSession {
        support::SecretBuffer device_code;
        support::Clock::Monotonic::time_point expires_at;
        std::chrono::seconds interval{5};
        support::Clock::Monotonic::time_point next_poll_at;
        std::uint64_t id = 0;
        bool poll_in_flight = false;
    };
    // A credential whose keychain save failed. Replacing or dropping it wipes its text.
    struct PendingCredential {
        support::SecretBuffer credential_json;
        GitHubAccount account;
        std::vector<GitHubRepository> repositories;
        support::Clock::Monotonic::time_point deadline;
        std::uint64_t id = 0;
    };
    // Empty (no value, not expired), Pending (a value) or Expired.
    struct PendingCredentialCell {
        support::AsyncMutex lock;
        std::optional<PendingCredential> pending;
        bool expired = false;

        void set_empty() {
            pending.reset();
            expired = false;
        }
    };

    // The session for `id` is current when the generation still is `id` and the stored
    // session carries it. Call with the session lock held.
    [[nodiscard]] bool session_current_locked(std::uint64_t id) const;
    [[nodiscard]] asio::awaitable<std::expected<std::chrono::seconds, GitHubAccountError>>
    schedule_next_poll(std::uint64_t id, bool slow_down);
    [[nodiscard]] asio::awaitable<bool> session_is_current(std::uint64_t id);
    [[nodiscard]] asio::awaitable<bool> finish_poll_if_current(std::uint64_t id);
    [[nodiscard]] asio::awaitable<bool> clear_session_if_current(std::uint64_t id);
    // Called with the session lock held.
    [[nodiscard]] asio::awaitable<void> remember_pending_credential(
        support::SecretBuffer credential_json, GitHubAccount account,
        std::vector<GitHubRepository> repositories);
    // Sleeps out a held credential's lifetime, then expires it when it is still the one of
    // `id`; ends without effect when the connector is gone.
    [[nodiscard]] static asio::awaitable<void> expire_held_credential(
        std::weak_ptr<PendingCredentialCell> cell, std::shared_ptr<support::Clock> clock,
        std::uint64_t id);
    // The token request of poll() and what its answer means, up to the saved credential.
    [[nodiscard]] asio::awaitable<std::expected<DeviceFlowPoll, GitHubAccountError>> poll_token(
        std::uint64_t id, support::SecretBuffer& device_code);
    // A token answer without "error": the account, the new credential and its save.
    [[nodiscard]] asio::awaitable<std::expected<DeviceFlowPoll, GitHubAccountError>> sign_in_with(
        std::uint64_t id, TokenResponse& answer);

    const std::string client_id_;
    const std::string web_base_;
    const std::string api_base_;
    const http::HttpClient http_;
    const std::shared_ptr<GitHubCredentialStore> store_;
    const ConnectorRuntime runtime_;

    // One refresh at a time; guards `held_`.
    support::AsyncMutex refresh_lock_;
    // A refreshed credential whose save failed; written only under refresh_lock_.
    std::optional<StoredCredential> held_;
    std::atomic<bool> holds_credential_{false};
    // Written under presence_mutex_, so that a load's answer and a later save or delete are
    // never reordered; read without it.
    std::mutex presence_mutex_;
    std::atomic<CredentialPresence> presence_{CredentialPresence::Unknown};
    std::atomic<std::uint64_t> presence_writes_{0};

    static constexpr std::chrono::seconds kPendingCredentialLifetime{600};
    support::AsyncMutex session_lock_;
    std::optional<DeviceFlowSession> device_session_;  // under session_lock_
    const std::shared_ptr<PendingCredentialCell> pending_credential_ =
        std::make_shared<PendingCredentialCell>();
    std::atomic<std::uint64_t> session_generation_{0};
    std::atomic<std::uint64_t> pending_sequence_{0};
};

template <typename Record>
asio::awaitable<std::expected<Record, GitHubAccountError>> GitHubAccountConnector::get_json(
    std::string path, std::string_view token) const {
    KESTRAVON_CO_TRY(value, co_await get_json_value(std::move(path), token));
    auto record = Record::decode(*value);
    if (!record) {
        co_return std::unexpected(GitHubAccountError::Kind::ResponseInvalid);
    }
    co_return std::move(*record);
}

}  // namespace kestravon::github_account
