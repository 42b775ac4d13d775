/*
 * Signs a user in by GitHub's device flow: begin obtains the codes, poll asks for the token until
 * the user has decided, and a granted token leads to the account listing and the save. A sign-in
 * is valid only while its id equals session_generation_, which begin and cancel raise without
 * waiting for a lock, so each step checks it again after a wait. A credential that could not be
 * saved waits in pending_credential_ for a limited time, to be saved by a retry. Locks nest in one
 * order: session_lock_, then the pending cell's lock, then refresh_lock_.
 */
#include "kestravon/github_account/device_flow.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "http_errors.h"
#include "kestravon/github_account/connector.h"
#include "kestravon/support/secret_json.h"
#include "kestravon/support/try.h"

namespace kestravon::github_account {
namespace {

using Kind = GitHubAccountError::Kind;
using Monotonic = support::Clock::Monotonic;

// Serves both as the interval when GitHub names none and as the shortest one accepted.
constexpr std::chrono::seconds kDefaultInterval{5};
constexpr std::chrono::seconds kMaxInterval{60};
constexpr std::chrono::seconds kSlowDownStep{5};
constexpr std::uint64_t kMinExpiresIn = 60;
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

}  // namespace

// The two codes go from the secret reader straight into secret buffers. A missing member or one of
// the wrong kind rejects the whole body; only "interval" may be missing or null.
std::optional<DeviceCodeResponse> DeviceCodeResponse::decode(std::string_view body) {
    using support::json::SecretMember;
    using MemberKind = SecretMember::Kind;
    auto object = support::json::read_secret_object(body);
    if (!object) {
        return std::nullopt;
    }
    DeviceCodeResponse out;
    // Pairs each key with the field it fills, so both codes follow the same rule.
    for (auto [key, slot] :
         {std::pair{"device_code", &out.device_code}, std::pair{"user_code", &out.user_code}}) {
        const SecretMember* m = object->find(key);
        if (m == nullptr || m->kind != MemberKind::String) {
            return std::nullopt;
        }
        *slot = m->text.duplicate();
    }
    const SecretMember* uri = object->find("verification_uri");
    const SecretMember* expires = object->find("expires_in");
    if (uri == nullptr || uri->kind != MemberKind::String || expires == nullptr ||
        expires->kind != MemberKind::Unsigned) {
        return std::nullopt;
    }
    out.verification_uri = std::string(uri->text.view());
    out.expires_in = expires->unsigned_value;
    if (const SecretMember* m = object->find("interval");
        m != nullptr && m->kind != MemberKind::Null) {
        if (m->kind != MemberKind::Unsigned) {
            return std::nullopt;
        }
        out.interval = m->unsigned_value;
    }
    return out;
}

// The address is shown to the user, who will enter a code there, so it must be https and on the
// host of the configured web base. Codes that are empty or run out in under 60 seconds are refused
// too.
std::expected<void, GitHubAccountError> validate_device_response(const DeviceCodeResponse& response,
                                                                 std::string_view web_host) {
    auto url = http::parse_absolute_url(response.verification_uri);
    if (!url || response.device_code.empty() || response.user_code.empty() ||
        response.expires_in < kMinExpiresIn || url->scheme != "https" || url->host != web_host) {
        return std::unexpected(Kind::ResponseInvalid);
    }
    return {};
}

// Keeps the interval within 5 to 60 seconds: none gives 5, 2 gives 5, 30 stays 30 and 900 gives
// 60.
std::chrono::seconds clamped_poll_interval(std::optional<std::uint64_t> interval) {
    if (!interval) {
        return kDefaultInterval;
    }
    // Limited while still unsigned; a huge value converted first could turn negative and come out
    // as the shortest interval.
    auto limited =
        std::min<std::uint64_t>(*interval, static_cast<std::uint64_t>(kMaxInterval.count()));
    return std::max(std::chrono::seconds(static_cast<std::int64_t>(limited)), kDefaultInterval);
}

// The user code leaves its secret buffer here because the user has to read it. The device code is
// not part of the prompt and stays in the session.
support::json::Value to_json(const DeviceFlowPrompt& prompt) {
    support::json::Value v = support::json::Value::object();
    v["userCode"] = std::string(prompt.user_code.view());
    v["verificationUri"] = prompt.verification_uri;
    v["expiresInSeconds"] = prompt.expires_in_seconds;
    v["pollIntervalSeconds"] = prompt.poll_interval_seconds;
    return v;
}

// A poll that is not pending must hold a connected answer, which is dereferenced without a check.
// A pending one gives, for example, status "pending" with retry_after_seconds 5 and nothing else.
support::json::Value to_json(const DeviceFlowPoll& poll) {
    support::json::Value v = support::json::Value::object();
    if (const auto* pending = poll.pending_answer()) {
        v["status"] = "pending";
        v["retry_after_seconds"] = pending->retry_after_seconds;
        return v;
    }
    const auto& connected = *poll.connected_answer();
    v["status"] = "connected";
    v["account"] = to_json(connected.account);
    support::json::Value list = support::json::Value::array();
    for (const GitHubRepository& repository : connected.repositories) {
        list.push_back(to_json(repository));
    }
    v["repositories"] = std::move(list);
    return v;
}

// Sleeps through the lifetime of one pending credential, then wipes it from the cell. It holds the
// cell weakly and shares only the clock, so a sleeping timer does not keep the cell alive.
asio::awaitable<void> GitHubAccountConnector::expire_held_credential(
    std::weak_ptr<PendingCredentialCell> weak, std::shared_ptr<support::Clock> clock,
    std::uint64_t id) {
    co_await clock->sleep_for(kPendingCredentialLifetime);
    auto cell = weak.lock();
    if (!cell) {
        co_return;  // the connector is gone
    }
    auto held = co_await cell->lock.lock();
    // The id keeps an old timer from removing a newer credential: the timer for 1 does nothing
    // once 2 is pending. The expired flag lets a later retry answer that it came too late rather
    // than that there was nothing to save.
    if (cell->pending && cell->pending->id == id &&
        clock->monotonic_now() >= cell->pending->deadline) {
        cell->pending.reset();
        cell->expired = true;
    }
}

// The caller must hold session_lock_, which guards device_session_. The generation can still rise
// at any moment: a session with id 3 is stale as soon as it reads 4, even before the session is
// removed.
bool GitHubAccountConnector::session_current_locked(std::uint64_t id) const {
    const std::uint64_t generation = session_generation_.load();
    return generation == id && device_session_ && device_session_->id == generation;
}

// Books the next poll after GitHub answered that the user has not decided yet.
asio::awaitable<std::expected<std::chrono::seconds, GitHubAccountError>>
GitHubAccountConnector::schedule_next_poll(std::uint64_t id, bool slow_down) {
    // A first look without the lock spares a superseded poll the wait for it; the check under the
    // lock is the one that counts.
    if (session_generation_.load() != id) {
        co_return std::unexpected(Kind::ConnectionNotStarted);
    }
    auto guard = co_await session_lock_.lock();
    if (!session_current_locked(id)) {
        co_return std::unexpected(Kind::ConnectionNotStarted);
    }
    DeviceFlowSession& session = *device_session_;
    // The longer interval stays for the rest of the session. Repeated requests to slow down take 5
    // to 10, then 15, and stop at 60.
    if (slow_down) {
        session.interval = std::min(session.interval + kSlowDownStep, kMaxInterval);
    }
    session.next_poll_at = runtime_.clock->monotonic_now() + session.interval;
    session.poll_in_flight = false;
    co_return session.interval;
}

// The answer may be outdated as soon as the lock is released. It serves to stop useless work
// early, not to decide whether to save.
asio::awaitable<bool> GitHubAccountConnector::session_is_current(std::uint64_t id) {
    auto guard = co_await session_lock_.lock();
    co_return session_current_locked(id);
}

// Lets the session be polled again after a failed attempt. next_poll_at is left alone and has
// already passed, so the next poll may go out at once.
asio::awaitable<bool> GitHubAccountConnector::finish_poll_if_current(std::uint64_t id) {
    auto guard = co_await session_lock_.lock();
    if (!session_current_locked(id)) {
        co_return false;
    }
    device_session_->poll_in_flight = false;
    co_return true;
}

// False means a cancel or a newer begin came first, and the caller then reports that instead of
// GitHub's verdict.
asio::awaitable<bool> GitHubAccountConnector::clear_session_if_current(std::uint64_t id) {
    auto guard = co_await session_lock_.lock();
    if (!session_current_locked(id)) {
        co_return false;
    }
    device_session_.reset();
    co_return true;
}

// Opens a new session in place of any earlier one. The generation is raised first, and the session
// is only stored if no other begin or cancel has raised it again by the time GitHub answers.
asio::awaitable<std::expected<DeviceFlowPrompt, GitHubAccountError>>
GitHubAccountConnector::begin() {
    {
        // This lock is released before session_lock_ is taken. sign_in_with takes the pending lock
        // while holding session_lock_, so nesting them the other way round here could deadlock.
        auto held = co_await pending_credential_->lock.lock();
        PendingCredentialCell& cell = *pending_credential_;
        if (cell.expired) {
            cell.set_empty();
        } else if (cell.pending) {
            // An authorized credential still waiting to be saved blocks a new sign-in, so that it
            // is not thrown away unnoticed. The caller can retry the save or cancel.
            if (runtime_.clock->monotonic_now() < cell.pending->deadline) {
                co_return std::unexpected(Kind::StorageRetryAvailable);
            }
            cell.set_empty();
        }
    }
    // Raised before waiting for the lock, so a sign-in that is saving under that lock already sees
    // that it has been replaced.
    const std::uint64_t id = ++session_generation_;
    {
        auto guard = co_await session_lock_.lock();
        device_session_.reset();
    }
    // Probed before any code is requested, so the user is not sent to GitHub for a credential the
    // keychain would then refuse.
    KESTRAVON_CO_TRY(co_await preflight_credential_storage());

    http::Request request = http::Request::post_form(web_base_ + "login/device/code");
    request.header("Accept", "application/json").form_field("client_id", client_id_);
    auto response = co_await http_.fetch(request);
    if (!response) {
        co_return std::unexpected(from_http(response.error()));
    }
    if (response->status != 200) {
        co_return std::unexpected(from_status(*response));
    }
    auto answer = DeviceCodeResponse::decode(response->body.view());
    if (!answer) {
        co_return std::unexpected(Kind::ResponseInvalid);
    }
    auto web = http::parse_absolute_url(web_base_);
    if (!web) {
        co_return std::unexpected(Kind::EndpointInvalid);
    }
    KESTRAVON_CO_TRY(validate_device_response(*answer, web->host));
    const std::chrono::seconds interval = clamped_poll_interval(answer->interval);

    const Monotonic::time_point now = runtime_.clock->monotonic_now();
    {
        auto guard = co_await session_lock_.lock();
        if (session_generation_.load() != id) {
            // A cancel or a newer begin came in between; the device code goes with `answer`.
            co_return std::unexpected(Kind::ConnectionNotStarted);
        }
        // The lifetime is capped at INT32_MAX seconds to keep the deadline arithmetic from
        // overflowing. The first poll is due one full interval after the answer, and the last
        // value marks that no poll is in flight.
        device_session_.emplace(
            DeviceFlowSession{std::move(answer->device_code),
                              now + std::chrono::seconds(static_cast<std::int64_t>(
                                        std::min<std::uint64_t>(answer->expires_in, INT32_MAX))),
                              interval, now + interval, id, false});
    }
    co_return DeviceFlowPrompt{std::move(answer->user_code), std::move(answer->verification_uri),
                               answer->expires_in, static_cast<std::uint64_t>(interval.count())};
}

// Decides under session_lock_ whether a request is due and marks it as in flight, then sends it
// with the lock released, so that a cancel need not wait for the network.
asio::awaitable<std::expected<DeviceFlowPoll, GitHubAccountError>> GitHubAccountConnector::poll() {
    std::uint64_t id = 0;
    support::SecretBuffer device_code;
    {
        auto guard = co_await session_lock_.lock();
        if (!device_session_) {
            co_return std::unexpected(Kind::ConnectionNotStarted);
        }
        DeviceFlowSession& session = *device_session_;
        // A begin or cancel raises the generation before it gets the lock to remove the session; a
        // poll arriving in between removes it instead.
        if (session_generation_.load() != session.id) {
            device_session_.reset();
            co_return std::unexpected(Kind::ConnectionNotStarted);
        }
        const Monotonic::time_point now = runtime_.clock->monotonic_now();
        if (now >= session.expires_at) {
            device_session_.reset();
            co_return std::unexpected(Kind::AuthorizationExpired);
        }
        // Too early, so no request is sent. The remaining time is cut to whole seconds but never
        // below 1: 2.7 seconds gives 2 and 0.4 gives 1.
        if (now < session.next_poll_at) {
            auto whole =
                std::chrono::duration_cast<std::chrono::seconds>(session.next_poll_at - now);
            co_return DeviceFlowPoll::pending(
                std::max<std::uint64_t>(static_cast<std::uint64_t>(whole.count()), 1));
        }
        // Another caller's request is still running; a second one would poll GitHub faster than
        // the interval allows.
        if (session.poll_in_flight) {
            co_return DeviceFlowPoll::pending(1);
        }
        session.poll_in_flight = true;
        id = session.id;
        // The request needs its own copy, because the session may be reset while it runs.
        device_code = session.device_code.duplicate();
    }
    co_return co_await poll_token(id, device_code);
}

// Makes one token request. Any return that leaves the session open must clear the in-flight mark
// first, or later polls would answer pending until the session expires.
asio::awaitable<std::expected<DeviceFlowPoll, GitHubAccountError>>
GitHubAccountConnector::poll_token(std::uint64_t id, support::SecretBuffer& device_code) {
    http::Request request = http::Request::post_form(web_base_ + "login/oauth/access_token");
    request.header("Accept", "application/json")
        .form_field("client_id", client_id_)
        .form_field("device_code", device_code.view())
        .form_field("grant_type", kDeviceGrant);
    // The form needs its own copy of the code by this point, since the buffer is wiped before the
    // request is sent.
    device_code.clear();
    auto response = co_await http_.fetch(request);
    if (!response) {
        co_await finish_poll_if_current(id);
        co_return std::unexpected(from_http(response.error()));
    }
    if (response->status != 200) {
        co_await finish_poll_if_current(id);
        co_return std::unexpected(from_status(*response));
    }
    auto answer = TokenResponse::decode(response->body.view());
    if (!answer) {
        co_await finish_poll_if_current(id);
        co_return std::unexpected(Kind::ResponseInvalid);
    }

    if (answer->error) {
        const std::string& error = *answer->error;
        // The user has not decided yet: the session goes on, with a longer interval if GitHub
        // asked for it.
        if (error == "authorization_pending" || error == "slow_down") {
            KESTRAVON_CO_TRY(interval, co_await schedule_next_poll(id, error == "slow_down"));
            co_return DeviceFlowPoll::pending(static_cast<std::uint64_t>(interval->count()));
        }
        // Both are final, so the session ends. Errors of other kinds fall through and leave it
        // open for another poll.
        if (error == "expired_token" || error == "access_denied") {
            if (!co_await clear_session_if_current(id)) {
                co_return std::unexpected(Kind::ConnectionNotStarted);
            }
            co_return std::unexpected(error == "expired_token" ? Kind::AuthorizationExpired
                                                               : Kind::AuthorizationDenied);
        }
        co_await finish_poll_if_current(id);
        co_return std::unexpected(Kind::AuthorizationFailed);
    }

    co_return co_await sign_in_with(id, *answer);
}

// Turns a granted token into a saved credential and a connected account. The listing comes first
// because the credential records the login, and because a token that cannot list the account
// should not be stored.
asio::awaitable<std::expected<DeviceFlowPoll, GitHubAccountError>>
GitHubAccountConnector::sign_in_with(std::uint64_t id, TokenResponse& answer) {
    if (!answer.access_token || !valid_token(answer.access_token->view())) {
        co_await finish_poll_if_current(id);
        co_return std::unexpected(Kind::ResponseInvalid);
    }
    if (!co_await session_is_current(id)) {
        co_return std::unexpected(Kind::ConnectionNotStarted);
    }
    auto listing = co_await load_account(answer.access_token->view());
    if (!listing) {
        co_await finish_poll_if_current(id);
        co_return std::unexpected(listing.error());
    }
    // The listing may have taken many requests, so the session is checked again before the
    // credential is built.
    if (!co_await session_is_current(id)) {
        co_return std::unexpected(Kind::ConnectionNotStarted);
    }
    auto now = unix_time(*runtime_.clock);
    if (!now) {
        co_await finish_poll_if_current(id);
        co_return std::unexpected(now.error());
    }

    // The answer's lifetimes become absolute Unix times, counted from a clock reading taken after
    // the listing. A lifetime that GitHub left out stays empty.
    StoredCredential credential;
    credential.version = 1;
    credential.login = listing->first.login;
    credential.access_token = std::move(*answer.access_token);
    credential.refresh_token = std::move(answer.refresh_token);
    if (answer.expires_in) {
        credential.access_token_expires_at_unix = saturating_add(*now, *answer.expires_in);
    }
    if (answer.refresh_token_expires_in) {
        credential.refresh_token_expires_at_unix =
            saturating_add(*now, *answer.refresh_token_expires_in);
    }
    // Starts out as a failure, so a credential that breaks the rules and one that cannot be
    // written as JSON end in the same branch below.
    std::expected<support::SecretBuffer, GitHubAccountError> text =
        std::unexpected(Kind::ResponseInvalid);
    if (validate_stored_credential(credential)) {
        text = serialize_stored_credential(credential);
    }
    if (!text) {
        co_await finish_poll_if_current(id);
        co_return std::unexpected(Kind::ResponseInvalid);
    }

    // The session lock stays held through the save: a cancel or a begin meanwhile raises the
    // generation at once and waits for the lock, and the outcome is judged by the generation.
    auto guard = co_await session_lock_.lock();
    // The deciding check: nothing has been written so far, so a sign-in cancelled before this
    // point leaves the keychain untouched.
    if (!session_current_locked(id)) {
        co_return std::unexpected(Kind::ConnectionNotStarted);
    }
    auto saved = co_await store_credential_text(*text);
    const bool still_current = session_generation_.load() == id;
    // The session ends whether or not the save worked. GitHub has already exchanged the device
    // code for a token, so polling with it again would be pointless.
    device_session_.reset();
    if (!still_current) {
        co_return std::unexpected(Kind::ConnectionNotStarted);
    }
    if (!saved) {
        // The keychain's own failure is not reported: the user retries the save.
        co_await remember_pending_credential(std::move(*text), listing->first, listing->second);
        co_return std::unexpected(Kind::StorageRetryAvailable);
    }
    co_return DeviceFlowPoll::connected(std::move(listing->first), std::move(listing->second));
}

// Keeps the authorized credential together with its listing, so that a later retry can answer as
// connected without asking GitHub again. It replaces any credential already waiting.
asio::awaitable<void> GitHubAccountConnector::remember_pending_credential(
    support::SecretBuffer credential_json, GitHubAccount account,
    std::vector<GitHubRepository> repositories) {
    // The number ties the timer started below to this credential alone.
    const std::uint64_t id = ++pending_sequence_;
    const Monotonic::time_point deadline =
        runtime_.clock->monotonic_now() + kPendingCredentialLifetime;
    {
        auto held = co_await pending_credential_->lock.lock();
        pending_credential_->pending.emplace(PendingCredential{
            std::move(credential_json), std::move(account), std::move(repositories), deadline, id});
        pending_credential_->expired = false;
    }
    auto executor = co_await asio::this_coro::executor;
    // The timer runs detached and receives the cell and the clock rather than the connector, so it
    // may outlive the connector.
    asio::co_spawn(executor, expire_held_credential(pending_credential_, runtime_.clock, id),
                   asio::detached);
}

// Saves the waiting credential once more. The cell's lock is held from start to end, so neither
// the timer nor a cancel can remove the credential while its text is being written.
asio::awaitable<std::expected<DeviceFlowPoll, GitHubAccountError>>
GitHubAccountConnector::retry_pending_credential_storage() {
    auto held = co_await pending_credential_->lock.lock();
    PendingCredentialCell& cell = *pending_credential_;
    // Steps 1 to 3, run again after the probe: its deadline may pass meanwhile.
    auto usable = [this, &cell]() -> std::expected<void, GitHubAccountError> {
        if (cell.expired) {
            cell.set_empty();
            return std::unexpected(Kind::StorageRetryExpired);
        }
        if (!cell.pending) {
            return std::unexpected(Kind::StorageRetryMissing);
        }
        // The deadline is compared here as well, since the timer may not have run yet, for
        // instance because it is waiting for this very lock.
        if (runtime_.clock->monotonic_now() >= cell.pending->deadline) {
            cell.set_empty();
            return std::unexpected(Kind::StorageRetryExpired);
        }
        return {};
    };
    KESTRAVON_CO_TRY(usable());
    KESTRAVON_CO_TRY(co_await preflight_credential_storage());
    KESTRAVON_CO_TRY(usable());
    // A failed save returns here with the credential still in the cell. The user may try again,
    // but the deadline is not moved.
    KESTRAVON_CO_TRY(co_await store_credential_text(cell.pending->credential_json));
    // The account and its repositories are moved out before the cell is emptied, as they are
    // needed for the answer.
    PendingCredential done = std::move(*cell.pending);
    cell.set_empty();
    co_return DeviceFlowPoll::connected(std::move(done.account), std::move(done.repositories));
}

// Restores the connection from the stored credential, with no device session involved. The token
// is renewed on the way if it is due, and the listing is always fetched anew.
asio::awaitable<std::expected<DeviceFlowPoll, GitHubAccountError>>
GitHubAccountConnector::resume_authorized_account() {
    KESTRAVON_CO_TRY(token, co_await access_token());
    KESTRAVON_CO_TRY(listing, co_await load_account(token->text()));
    co_return DeviceFlowPoll::connected(std::move(listing->first), std::move(listing->second));
}

// Ends any sign-in and forgets a credential waiting to be saved; the one already in the keychain
// stays.
asio::awaitable<void> GitHubAccountConnector::cancel_connection() {
    // Raised before the lock is awaited, so a running sign-in learns of the cancel even while it
    // holds that lock during its save.
    ++session_generation_;
    {
        auto guard = co_await session_lock_.lock();
        device_session_.reset();
    }
    // Done after session_lock_ has been taken and released. A sign-in that was just setting its
    // credential aside did so under that lock, so the credential is in the cell by now and is
    // removed too.
    auto held = co_await pending_credential_->lock.lock();
    pending_credential_->set_empty();
}

}  // namespace kestravon::github_account
