/*
 * Keeps a usable GitHub access token at hand and lists what its user can reach. A token request
 * loads the credential from the store, renews it at the web address when it is nearly due, saves
 * the result and hands out the token; the account listing then spends such a token on the API
 * address. refresh_lock_ covers renewing, replacing and deleting the credential, and held_ carries
 * a renewed credential that could not be saved. What is known about the stored item is kept apart,
 * under presence_mutex_. Keychain calls and the parsing of API answers run on the blocking pool.
 */
#include "kestravon/github_account/connector.h"
#include "kestravon/support/try.h"

#include <algorithm>
#include <string>

#include "http_errors.h"

namespace kestravon::github_account {
namespace {

using Kind = GitHubAccountError::Kind;

// In seconds: a token is renewed five minutes ahead, so that one handed out still has time to be
// used.
constexpr std::uint64_t kRefreshMargin = 300;
constexpr int kInstallationPages = 10;
constexpr int kRepositoryPages = 100;
constexpr std::size_t kPageSize = 100;
constexpr std::size_t kMaxInstallations = 1000;
// Counts the repositories of all installations together. A single installation can reach it too,
// with 100 pages of 100.
constexpr std::size_t kMaxRepositories = 10000;

}  // namespace

// Callers append paths such as "login/device/code" with no leading slash, so they rely on the base
// ending in one.
std::expected<std::string, GitHubAccountError> validated_https_base(std::string_view address) {
    auto base = http::normalized_base(address);
    if (!base) {
        return std::unexpected(Kind::EndpointInvalid);
    }
    return std::move(*base);
}

// A credential without an expiry is never due. With now at 1000 the limit is 1300: an expiry of
// 1300 is due, 1301 is not. The saturating sum keeps a huge clock value from wrapping round to a
// small limit.
bool credential_requires_refresh(const StoredCredential& credential, std::uint64_t now) {
    return credential.access_token_expires_at_unix &&
           *credential.access_token_expires_at_unix <= saturating_add(now, kRefreshMargin);
}

// Each refused argument, and an HTTP client that cannot be built, gives the same EndpointInvalid.
// The connector is only constructed once everything has passed, so no half-built one is ever
// returned.
std::expected<std::shared_ptr<GitHubAccountConnector>, GitHubAccountError>
GitHubAccountConnector::create(std::string_view client_id, std::string_view web_base,
                               std::string_view api_base,
                               std::shared_ptr<GitHubCredentialStore> store,
                               ConnectorRuntime runtime) {
    if (client_id.empty() || client_id.size() > 200) {
        return std::unexpected(Kind::EndpointInvalid);
    }
    KESTRAVON_TRY(web, validated_https_base(web_base));
    KESTRAVON_TRY(api, validated_https_base(api_base));
    if (store == nullptr || runtime.pool == nullptr || runtime.clock == nullptr) {
        return std::unexpected(Kind::EndpointInvalid);
    }
    http::ClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(10);
    settings.total_timeout = std::chrono::seconds(20);
    settings.user_agent = std::string(kUserAgent);
    settings.ca_file = runtime.ca_file;
    settings.redirects = http::Redirects::SameOrigin;
    // The client shares the pool with the connector, so it has to be built before runtime is moved
    // into the constructor below.
    auto client = http::HttpClient::create(settings, runtime.pool);
    if (!client) {
        return std::unexpected(Kind::EndpointInvalid);
    }
    return std::shared_ptr<GitHubAccountConnector>(
        new GitHubAccountConnector(std::string(client_id), std::move(*web), std::move(*api),
                                   std::move(*client), std::move(store), std::move(runtime)));
}

// Sends one authorized GET below the API base. Only status 200 goes on to be parsed: a failed
// transfer is translated by from_http, any other status by from_status, and a body that is not
// strict JSON is ResponseInvalid. The view behind token must stay valid until the call completes.
asio::awaitable<std::expected<support::json::Value, GitHubAccountError>>
GitHubAccountConnector::get_json_value(std::string path, std::string_view token) const {
    http::Request request = http::Request::get(api_base_ + path);
    request.header("Accept", "application/vnd.github+json")
        .header("X-GitHub-Api-Version", "2022-11-28")
        .bearer_token(token);
    auto response = co_await http_.fetch(request);
    if (!response) {
        co_return std::unexpected(from_http(response.error()));
    }
    if (response->status != 200) {
        co_return std::unexpected(from_status(*response));
    }
    // A listing page may be megabytes: it is read on the blocking pool, never on a thread that
    // answers commands.
    const support::SecretBuffer& body = response->body;
    // The lambda refers to the body without copying it. That holds because response lives in this
    // coroutine's frame until the parse has been awaited.
    auto parse = [&body] { return support::json::parse_strict(body.view()); };
    auto value = co_await support::run_blocking(*runtime_.pool, parse);
    if (!value) {
        co_return std::unexpected(Kind::ResponseInvalid);
    }
    co_return std::move(*value);
}

// The write counter is read before the load and compared after it. If it was 4 at the start and a
// delete has since made it 5, the load's late finding is dropped and the delete's Absent stands.
// The text itself is returned either way.
asio::awaitable<std::expected<support::SecretBuffer, GitHubAccountError>>
GitHubAccountConnector::load_credential_text() {
    // A save or delete that ends while the load is out knows better than the load.
    const std::uint64_t writes = presence_writes_.load();
    auto load = [this] { return store_->load(); };
    auto text = co_await support::run_blocking(*runtime_.pool, load);
    // Only these two outcomes say whether an item exists. Other failures, such as a locked
    // keyring, leave the known presence as it was.
    if (text || text.error().kind() == Kind::SignInRequired) {
        std::lock_guard lock(presence_mutex_);
        if (presence_writes_.load() == writes) {
            presence_ = text ? CredentialPresence::Stored : CredentialPresence::Absent;
        }
    }
    co_return text;
}

// Called after the store has confirmed a save or a delete. Counter and presence change under one
// lock, so a load finishing at that moment sees both changes or neither.
void GitHubAccountConnector::note_presence_write(CredentialPresence presence) {
    std::lock_guard lock(presence_mutex_);
    ++presence_writes_;
    presence_ = presence;
}

// The size is checked before parsing, so an oversized item is never decoded, and the credential's
// rules are checked afterwards because the parser does not apply them. A text that fails any of
// these is StoredCredentialInvalid; a failed load keeps its own error.
asio::awaitable<std::expected<StoredCredential, GitHubAccountError>>
GitHubAccountConnector::load_stored_credential() {
    auto text = co_await load_credential_text();
    if (!text) {
        co_return std::unexpected(text.error());
    }
    if (text->size() > kStoredCredentialCap) {
        co_return std::unexpected(Kind::StoredCredentialInvalid);
    }
    KESTRAVON_CO_TRY(credential, parse_stored_credential(text->view()));
    KESTRAVON_CO_TRY(validate_stored_credential(*credential));
    co_return std::move(*credential);
}

// Callers hold refresh_lock_, which keeps saves and deletes from overtaking each other. The text
// is used by reference on the pool, so it must outlive the await. A failed save leaves the known
// presence alone.
asio::awaitable<std::expected<void, GitHubAccountError>>
GitHubAccountConnector::save_credential_text(const support::SecretBuffer& text) {
    auto save = [this, &text] { return store_->save(text.view()); };
    auto saved = co_await support::run_blocking(*runtime_.pool, save);
    if (saved) {
        note_presence_write(CredentialPresence::Stored);
    }
    co_return saved;
}

// Trades the refresh token for a new access token and returns an updated copy. Nothing is saved
// here and the given credential is untouched; saving is left to access_token.
asio::awaitable<std::expected<StoredCredential, GitHubAccountError>>
GitHubAccountConnector::refresh(const StoredCredential& credential, std::uint64_t now) {
    // Without a usable refresh token no request is sent. An expiry equal to now already counts as
    // past, while a missing expiry counts as still usable.
    if (!credential.refresh_token || (credential.refresh_token_expires_at_unix &&
                                      *credential.refresh_token_expires_at_unix <= now)) {
        co_return std::unexpected(Kind::SignInRequired);
    }
    http::Request request = http::Request::post_form(web_base_ + "login/oauth/access_token");
    request.header("Accept", "application/json")
        .form_field("client_id", client_id_)
        .form_field("grant_type", "refresh_token")
        .form_field("refresh_token", credential.refresh_token->view());
    auto response = co_await http_.fetch(request);
    if (!response) {
        co_return std::unexpected(from_http(response.error()));
    }
    if (response->status != 200) {
        co_return std::unexpected(from_status(*response));
    }
    auto answer = TokenResponse::decode(response->body.view());
    if (!answer) {
        co_return std::unexpected(Kind::ResponseInvalid);
    }
    // OAuth refusals arrive with status 200 and an "error" member. Whatever the error says, the
    // user has to sign in again.
    if (answer->error) {
        co_return std::unexpected(Kind::SignInRequired);
    }
    if (!answer->access_token || !valid_token(answer->access_token->view())) {
        co_return std::unexpected(Kind::ResponseInvalid);
    }
    if (answer->refresh_token && !valid_token(answer->refresh_token->view())) {
        co_return std::unexpected(Kind::ResponseInvalid);
    }
    // Starting from a copy carries over the login and whatever the answer omits: the old refresh
    // token and its expiry stay unless new ones came. The access token's expiry is always
    // replaced, so an answer without expires_in leaves a token that never counts as due. With now
    // at 1000 and expires_in 28800 it becomes 29800.
    StoredCredential updated = credential.duplicate();
    updated.access_token = std::move(*answer->access_token);
    updated.access_token_expires_at_unix =
        answer->expires_in ? std::optional(saturating_add(now, *answer->expires_in)) : std::nullopt;
    if (answer->refresh_token) {
        updated.refresh_token = std::move(*answer->refresh_token);
    }
    if (answer->refresh_token_expires_in) {
        updated.refresh_token_expires_at_unix =
            saturating_add(now, *answer->refresh_token_expires_in);
    }
    co_return updated;
}

// Tries the stored credential without a lock first, then repeats the decision under refresh_lock_.
// Two callers that both find the token due thus cause one renewal: the second waits, reads the
// credential again and finds it fresh.
asio::awaitable<std::expected<GitHubAccessToken, GitHubAccountError>>
GitHubAccountConnector::access_token() {
    // Most calls find a token that is not due; they need no lock. A credential held in memory
    // means the stored one is spent, so those calls go the locked way.
    if (!holds_credential_.load()) {
        KESTRAVON_CO_TRY(stored, co_await load_stored_credential());
        KESTRAVON_CO_TRY(now, unix_time(*runtime_.clock));
        if (!credential_requires_refresh(*stored, *now)) {
            co_return GitHubAccessToken(std::move(stored->access_token));
        }
    }

    auto guard = co_await refresh_lock_.lock();
    StoredCredential credential;
    // An earlier renewal could not be saved. Saving is tried again, but failure here is not an
    // error: held_ stays for the next call, and the copy serves this one.
    if (held_) {
        credential = held_->duplicate();
        auto text = serialize_stored_credential(*held_);
        if (text) {
            auto saved = co_await save_credential_text(*text);
            if (saved) {
                held_.reset();
                holds_credential_ = false;
            }
        }
    } else {
        // Read again: the holder before us may have refreshed it.
        KESTRAVON_CO_TRY(stored, co_await load_stored_credential());
        credential = std::move(*stored);
    }
    // The time is read again, since waiting for the lock and the keychain may have taken long
    // enough for the token to become due.
    KESTRAVON_CO_TRY(now, unix_time(*runtime_.clock));
    if (!credential_requires_refresh(credential, *now)) {
        co_return GitHubAccessToken(std::move(credential.access_token));
    }
    // A failed renewal returns its error with held_ unchanged, so a credential that is not in the
    // store is not lost.
    KESTRAVON_CO_TRY(refreshed, co_await refresh(credential, *now));
    KESTRAVON_CO_TRY(text, serialize_stored_credential(*refreshed));
    auto saved = co_await save_credential_text(*text);
    // A failed save does not fail the call, as the new token works. The renewed credential is kept
    // in held_ instead, because the store still has the old one; holds_credential_ sends later
    // callers past the unlocked path, where they would read it.
    if (saved) {
        held_.reset();
        holds_credential_ = false;
    } else {
        held_ = refreshed->duplicate();
        holds_credential_ = true;
    }
    co_return GitHubAccessToken(std::move(refreshed->access_token));
}

// Puts the token to use once by asking for the user before returning it, so a token GitHub no
// longer accepts ends in an error here rather than in the caller's hands.
asio::awaitable<std::expected<GitHubAccessToken, GitHubAccountError>>
GitHubAccountConnector::validated_access_token() {
    KESTRAVON_CO_TRY(token, co_await access_token());
    KESTRAVON_CO_TRY(user, co_await get_json<UserResponse>("user", token->text()));
    if (user->login.empty() || user->avatar_url.empty()) {
        co_return std::unexpected(Kind::ResponseInvalid);
    }
    co_return std::move(*token);
}

// Asks for the user, then the installations, then each installation's repositories page by page.
// Apart from the installations left out on purpose, any error drops the whole listing, so a
// partial one is never returned as complete. The token's text must stay valid until the end.
asio::awaitable<
    std::expected<std::pair<GitHubAccount, std::vector<GitHubRepository>>, GitHubAccountError>>
GitHubAccountConnector::load_account(std::string_view token) const {
    KESTRAVON_CO_TRY(user, co_await get_json<UserResponse>("user", token));
    if (user->login.empty() || user->avatar_url.empty()) {
        co_return std::unexpected(Kind::ResponseInvalid);
    }

    std::vector<std::int64_t> installations;
    std::vector<std::int64_t> suspended;
    std::uint64_t left_out = 0;
    for (int page = 1; page <= kInstallationPages; ++page) {
        KESTRAVON_CO_TRY(
            listed, co_await get_json<InstallationsResponse>(
                        "user/installations?per_page=100&page=" + std::to_string(page), token));
        for (std::int64_t id : listed->installation_ids) {
            // Records keep positive ids; GitHub never hands out others.
            if (id <= 0) {
                co_return std::unexpected(Kind::ResponseInvalid);
            }
            installations.push_back(id);
        }
        suspended.insert(suspended.end(), listed->suspended_ids.begin(),
                         listed->suspended_ids.end());
        if (installations.size() > kMaxInstallations) {
            co_return std::unexpected(Kind::AccountTooLarge);
        }
        // A page that is not full is the last. 230 installations come as 100, 100 and 30, and the
        // third ends the loop; exactly 200 take a third, empty page.
        if (listed->installation_ids.size() < kPageSize) {
            break;
        }
    }

    std::vector<GitHubRepository> repositories;
    for (std::int64_t installation : installations) {
        // A suspended installation, or one whose repositories GitHub refuses (it blocks a
        // suspended App's access for that account), is left out: the others are still the
        // user's to choose from.
        if (std::ranges::find(suspended, installation) != suspended.end()) {
            ++left_out;
            continue;
        }
        // Marks where this installation's entries begin. If it starts at 120, adds 100 from its
        // first page and gets a 403 on the second, the list goes back to 120, so an installation
        // is listed in full or not at all.
        const std::size_t before = repositories.size();
        for (int page = 1; page <= kRepositoryPages; ++page) {
            auto listed = co_await get_json<RepositoriesResponse>(
                "user/installations/" + std::to_string(installation) +
                    "/repositories?per_page=100&page=" + std::to_string(page),
                token);
            if (!listed && listed.error().kind() == Kind::ProviderRejected &&
                listed.error().status() == 403) {
                repositories.erase(repositories.begin() + static_cast<std::ptrdiff_t>(before),
                                   repositories.end());
                ++left_out;
                break;
            }
            if (!listed) {
                co_return std::unexpected(listed.error());
            }
            for (RepositoryResponse& r : listed->repositories) {
                if (r.id <= 0) {
                    co_return std::unexpected(Kind::ResponseInvalid);
                }
                repositories.push_back(
                    GitHubRepository{r.id, installation, std::move(r.full_name), r.is_private});
            }
            // total_count can end the listing on the first page, before up to a hundred pages are
            // fetched for nothing.
            if (repositories.size() > kMaxRepositories || listed->total_count > kMaxRepositories) {
                co_return std::unexpected(Kind::AccountTooLarge);
            }
            if (listed->repositories.size() < kPageSize) {
                break;
            }
        }
    }

    // Sorting by name also prepares the removal of duplicates below. Being stable, it keeps
    // entries of equal name in installation order, so the first installation's entry is the one
    // that stays.
    std::stable_sort(repositories.begin(), repositories.end(),
                     [](const GitHubRepository& a, const GitHubRepository& b) {
                         return a.full_name < b.full_name;
                     });
    // unique compares neighbours only. A repository reached through two installations has the same
    // full name in both, which the sort has just brought together.
    auto last = std::unique(repositories.begin(), repositories.end(),
                            [](const GitHubRepository& kept, const GitHubRepository& next) {
                                return kept.id == next.id;
                            });
    repositories.erase(last, repositories.end());
    co_return std::pair(
        GitHubAccount{std::move(user->login), std::move(user->avatar_url), left_out},
        std::move(repositories));
}

// Asks the store for a probe without touching the stored credential or the known presence. Sign-in
// and the retry of a save run it before they go further.
asio::awaitable<std::expected<void, GitHubAccountError>>
GitHubAccountConnector::preflight_credential_storage() {
    auto probe = [this] { return store_->probe(); };
    co_return co_await support::run_blocking(*runtime_.pool, probe);
}

// The text lives in this coroutine's frame, which keeps the reference passed on valid until the
// save ends.
asio::awaitable<std::expected<void, GitHubAccountError>> GitHubAccountConnector::store_credential(
    const StoredCredential& credential) {
    KESTRAVON_CO_TRY(text, serialize_stored_credential(credential));
    co_return co_await store_credential_text(*text);
}

// A held credential is dropped before the save. Otherwise the next access_token would write that
// older credential over the new one.
asio::awaitable<std::expected<void, GitHubAccountError>>
GitHubAccountConnector::store_credential_text(const support::SecretBuffer& text) {
    auto guard = co_await refresh_lock_.lock();
    held_.reset();
    holds_credential_ = false;
    co_return co_await save_credential_text(text);
}

// Taking the lock lets a running renewal finish first, so its save cannot bring the item back
// after the delete. Dropping held_ matters for the same reason: access_token would save it again.
asio::awaitable<std::expected<void, GitHubAccountError>>
GitHubAccountConnector::clear_credential() {
    auto guard = co_await refresh_lock_.lock();
    held_.reset();
    holds_credential_ = false;
    auto clear = [this] { return store_->clear(); };
    auto cleared = co_await support::run_blocking(*runtime_.pool, clear);
    if (cleared) {
        note_presence_write(CredentialPresence::Absent);
    }
    co_return cleared;
}

// Loads only while nothing is known. A load that fails without an answer, as with a locked
// keyring, leaves Unknown, and the next call tries again.
asio::awaitable<CredentialPresence> GitHubAccountConnector::check_credential_presence() {
    if (presence_.load() == CredentialPresence::Unknown) {
        // Only what the load learns matters here; a credential that does not parse is still
        // an item the user did not remove.
        (void)co_await load_credential_text();
    }
    co_return presence_.load();
}

}  // namespace kestravon::github_account
