#include "kestravon/github_account/connector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account_fixture.h"
#include "kestravon/github_account/keychain_store.h"
#include "kestravon/support/try.h"
#include "kestravon/testing/fake_keychain.h"
#include "kestravon/testing/fakehub.h"
#include "kestravon/testing/io_thread.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::github_account {
namespace {

using kestravon::testing::FakeHub;
using kestravon::testing::FakeKeychain;
using kestravon::testing::IoThread;
using kestravon::testing::TempDir;
using Kind = GitHubAccountError::Kind;
using nlohmann::json;

using fixture::kClientId;
using fixture::kNow;
using fixture::kTokenPath;

// Turns the recorded name and value pairs into a map, so comparisons ignore header order. A
// repeated name keeps its last value.
std::map<std::string, std::string> headers_of(const json& request) {
    std::map<std::string, std::string> out;
    for (const auto& h : request["headers"]) {
        out[h[0]] = h[1];
    }
    return out;
}

// Holds the connector and everything it talks to. The server, keychain and clock are kept as
// members so that a test can change or inspect them behind the connector's back, while connector_
// is the object under test.
class ConnectorTest : public ::testing::Test {
  protected:
    // Whether `git ls-remote` of a fakehub repository succeeds with this token.
    bool git_accepts(const std::string& token) const {
        support::process::SpawnOptions o;
        o.program = "/usr/bin/git";
        // The token travels as the password of the user "x-access-token" in the URL, so Git
        // authenticates without a credential helper.
        o.arguments = {"ls-remote", "http://x-access-token:" + token + "@127.0.0.1:" +
                                        std::to_string(hub_->port()) + "/octo/notes.git"};
        // This replaces the inherited environment. The machine's own Git configuration stays out
        // of the result, and with prompting off a refused token ends in a failing exit instead of
        // a wait for a password.
        o.environment =
            std::vector<std::string>{"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1",
                                     "GIT_CONFIG_GLOBAL=/dev/null", "GIT_TERMINAL_PROMPT=0"};
        o.stdout_mode = support::process::Output::Null;
        o.stderr_mode = support::process::Output::Null;
        auto child = support::process::Child::spawn(o);
        // A child that could not be started counts as not accepted.
        return child && child->wait().success();
    }

    void SetUp() override {
        // The server comes first because the connector is created with its base address, used here
        // for both the web and the API side.
        hub_.emplace(dir_ / "hub");
        // This is the test's own copy of the account. Writing it to the server again undoes what
        // requests changed there, such as a spent "ghr_initial"; changes made to it reach the
        // server only through write_account.
        account_ = {{"client_id", kClientId},
                    {"user", {{"login", "octo"}, {"avatar_url", "https://avatars.example/o"}}},
                    {"access_tokens", {"gho_initial"}},
                    {"refresh_tokens", {"ghr_initial"}},
                    {"installations", json::array()}};
        hub_->write_account(account_);
        connector_ = make_connector(kClientId, hub_->base(), hub_->base()).value();
    }

    // Connectors made here share the fixture's store, pool and clock, so the tests of the
    // construction rules vary nothing but the three strings.
    std::expected<std::shared_ptr<GitHubAccountConnector>, GitHubAccountError> make_connector(
        std::string_view client, std::string_view web, std::string_view api) {
        return GitHubAccountConnector::create(client, web, api, store_,
                                              ConnectorRuntime{pool_, clock_});
    }

    // The credential the fixture starts from: access token "gho_initial" expiring at
    // `expires_at`, refresh token "ghr_initial".
    static StoredCredential credential(std::optional<std::uint64_t> expires_at) {
        StoredCredential c;
        c.login = "octo";
        c.access_token = support::SecretBuffer("gho_initial");
        c.refresh_token = support::SecretBuffer("ghr_initial");
        c.access_token_expires_at_unix = expires_at;
        // The refresh token outlives kNow by 1,000 seconds, so a refresh due at kNow can go ahead
        // unless a test shortens this.
        c.refresh_token_expires_at_unix = kNow + 1000;
        return c;
    }
    // Writes the item directly, past the connector, as if it had been left there by an earlier
    // run. A credential the connector is holding in memory is not touched by this.
    void keep(const StoredCredential& c) {
        keychain_->put(kCredentialService, kCredentialAccount,
                       std::string(serialize_stored_credential(c).value().view()));
    }
    // Reads what is really stored, so a test can tell a token that was returned from one that was
    // saved. No item gives nullopt.
    std::optional<StoredCredential> kept() const {
        auto text = keychain_->item(kCredentialService, kCredentialAccount);
        if (!text) {
            return std::nullopt;
        }
        return parse_stored_credential(*text).value();
    }

    // Blocks until the connector answers and passes an error on to the caller. The text is copied
    // because the token object ends with this function.
    std::expected<std::string, GitHubAccountError> token() {
        KESTRAVON_TRY(got, io_.run([this] { return connector_->access_token(); }));
        return std::string(got->text());
    }
    // Counts POSTs to the token endpoint, whatever their outcome, so a refused refresh counts too.
    std::size_t refreshes() const { return hub_->count_requests("POST", kTokenPath); }

    // Adds to the installations already there. Installation i gets id i + 1, and its repository r
    // gets i * 1000 + r + 1, so the third installation's first repository is 2001. Ids stay
    // distinct up to 1,000 repositories each, which matters because the listing merges
    // repositories with the same id.
    void add_installations(int count, int repositories_each = 0) {
        for (int i = 0; i < count; ++i) {
            json repos = json::array();
            for (int r = 0; r < repositories_each; ++r) {
                repos.push_back({{"id", i * 1000 + r + 1},
                                 {"full_name", "o" + std::to_string(i) + "/r" + std::to_string(r)},
                                 {"private", false}});
            }
            account_["installations"].push_back({{"id", i + 1}, {"repositories", repos}});
        }
        hub_->write_account(account_);
    }
    using Listing =
        std::expected<std::pair<GitHubAccount, std::vector<GitHubRepository>>, GitHubAccountError>;
    // Hands the token over directly, so the listing tests need no credential in the keychain.
    Listing load_account() {
        return io_.run([this] { return connector_->load_account("gho_initial"); });
    }

    // Declared before the server, and so destroyed after it, because the server's directory lies
    // inside.
    TempDir dir_;
    std::optional<FakeHub> hub_;
    json account_;
    // Shared with the store below, which lets a test make the next operation fail or count
    // operations while the connector uses the same keychain.
    std::shared_ptr<FakeKeychain> keychain_ = std::make_shared<FakeKeychain>();
    std::shared_ptr<GitHubCredentialStore> store_ =
        std::make_shared<PlatformGitHubCredentialStore>(keychain_);
    std::shared_ptr<support::BlockingPool> pool_ = std::make_shared<support::BlockingPool>(4);
    // Time stands still unless a test moves it, which makes exact expiry values and one-second
    // boundaries testable.
    std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>(
        support::Clock::Unix::time_point(std::chrono::seconds(kNow)));
    std::shared_ptr<GitHubAccountConnector> connector_;
    IoThread io_;  // last: stopped first, while everything it runs on still exists
};

TEST_F(ConnectorTest, ConstructionRules) {
    EXPECT_TRUE(make_connector(std::string(200, 'c'), hub_->base(), hub_->base()).has_value());
    // The client id must have 1 to 200 characters: 200 passes above, while 0 and 201 are refused.
    for (const std::string& client : {std::string(), std::string(201, 'c')}) {
        EXPECT_EQ(make_connector(client, hub_->base(), hub_->base()).error(),
                  Kind::EndpointInvalid);
    }
    // These are plain http to github.com, an empty host, a missing scheme and a foreign scheme.
    // Each is tried once as the web base and once as the API base, with the other one valid, so a
    // check missing on one side would show.
    for (const char* base : {"http://github.com/", "https:///", "github.com", "ftp://x/"}) {
        EXPECT_EQ(make_connector(kClientId, base, hub_->base()).error(), Kind::EndpointInvalid)
            << base;
        EXPECT_EQ(make_connector(kClientId, hub_->base(), base).error(), Kind::EndpointInvalid)
            << base;
    }
    // Only scheme and host survive, with the host in lower case and a single slash at the end. The
    // path, query and fragment are dropped, so "/v3" does not become part of the API base.
    auto trimmed =
        make_connector(kClientId, "https://GitHub.example/sso/?next=1#top", "https://api.x/v3");
    ASSERT_TRUE(trimmed.has_value());
    EXPECT_EQ((*trimmed)->web_base(), "https://github.example/");
    EXPECT_EQ((*trimmed)->api_base(), "https://api.x/");
    EXPECT_EQ((*trimmed)->client_id(), kClientId);
}

TEST_F(ConnectorTest, StoredCredentialIsReadUnderItsCapAndRules) {
    // An empty keychain is an ordinary signed-out state and has its own kind, apart from an item
    // that cannot be used.
    EXPECT_EQ(token().error(), Kind::SignInRequired);

    // Exactly 16,384 bytes are read; one more is refused unread.
    std::string text(serialize_stored_credential(credential(std::nullopt)).value().view());
    // Drops the closing brace and opens an extra string member, so the text can be stretched to a
    // chosen size and still be valid JSON. The reader has to ignore the unknown "pad".
    const std::string head = text.substr(0, text.size() - 1) + ",\"pad\":\"";
    // The 2 stands for the closing quote and brace: head, filler and those two bytes add up to
    // 16,384. Taking off 1 instead, as below, gives 16,385.
    const std::string padded = head + std::string(16384 - head.size() - 2, 'p') + "\"}";
    ASSERT_EQ(padded.size(), 16384u);
    keychain_->put(kCredentialService, kCredentialAccount, padded);
    EXPECT_EQ(token().value(), "gho_initial");
    keychain_->put(kCredentialService, kCredentialAccount,
                   head + std::string(16384 - head.size() - 1, 'p') + "\"}");
    EXPECT_EQ(token().error(), Kind::StoredCredentialInvalid);

    // In order: an unsupported version, an empty login, a token with a space, no token, and a
    // token that is not UTF-8. The last is not a raw string because \xff has to become a real
    // byte.
    const char* invalid[] = {
        R"({"version":2,"login":"octo","access_token":"gho_initial"})",
        R"({"version":1,"login":"","access_token":"gho_initial"})",
        R"({"version":1,"login":"octo","access_token":"gho initial"})",
        R"({"version":1,"login":"octo"})",
        "{\"version\":1,\"login\":\"octo\",\"access_token\":\"\xff\"}",
    };
    for (const char* t : invalid) {
        keychain_->put(kCredentialService, kCredentialAccount, t);
        EXPECT_EQ(token().error(), Kind::StoredCredentialInvalid) << t;
    }
    // One character over the limit for a login. Serializing lets it through, so it is the read
    // that must refuse it.
    StoredCredential long_login = credential(std::nullopt);
    long_login.login = std::string(101, 'l');
    keep(long_login);
    EXPECT_EQ(token().error(), Kind::StoredCredentialInvalid);
    // An unusable credential must be reported without sending its refresh token anywhere.
    EXPECT_EQ(refreshes(), 0u);
}

TEST_F(ConnectorTest, RefreshesAtNowPlus300AndNotAt301NorWithoutExpiry) {
    // A refresh is due once 300 seconds or fewer remain. With 301 left the stored token is
    // returned as it is; the same test with 300 left comes below.
    keep(credential(kNow + 301));
    EXPECT_EQ(token().value(), "gho_initial");
    keep(credential(std::nullopt));
    // A year later the token is still used, because a credential without an expiry has no moment
    // at which a refresh falls due.
    clock_->advance(std::chrono::hours(24 * 365));
    EXPECT_EQ(token().value(), "gho_initial");
    EXPECT_EQ(refreshes(), 0u);

    // The clock has to go back first. A year on, the refresh token that ends at kNow + 1000 would
    // be expired and the call would ask for a new sign-in instead.
    clock_->set_unix_time(support::Clock::Unix::time_point(std::chrono::seconds(kNow)));
    keep(credential(kNow + 300));
    auto fresh = token();
    ASSERT_TRUE(fresh.has_value()) << fresh.error().code();
    EXPECT_NE(*fresh, "gho_initial");
    EXPECT_EQ(refreshes(), 1u);

    StoredCredential saved = kept().value();
    EXPECT_EQ(saved.access_token.view(), *fresh);
    // The lifetimes in the answer are stored as absolute times, counted from the clock:
    // 1,800,000,000 + 28,800 is 1,800,028,800, eight hours on. The refresh token's 15,811,200
    // seconds are 183 days.
    EXPECT_EQ(saved.access_token_expires_at_unix, kNow + 28800);
    EXPECT_EQ(saved.refresh_token_expires_at_unix, kNow + 15811200);
    EXPECT_NE(saved.refresh_token->view(), "ghr_initial");
    EXPECT_EQ(saved.login, "octo");
    // The new token works for the REST API and for Git; the spent refresh token is gone.
    EXPECT_EQ(hub_->account()["refresh_tokens"], json::array({saved.refresh_token->view()}));
    auto user = io_.run([&] { return connector_->get_json<UserResponse>("user", *fresh); });
    EXPECT_EQ(user.value().login, "octo");
    hub_->create_repository("octo/notes");
    EXPECT_TRUE(git_accepts(*fresh));
    // The counter-check: without it, a server that let everyone in would also satisfy the line
    // above.
    EXPECT_FALSE(git_accepts("gho_unknown"));
    // Fresh now: no second refresh.
    EXPECT_EQ(token().value(), *fresh);
    EXPECT_EQ(refreshes(), 1u);
}

TEST_F(ConnectorTest, TheRefreshRequestIsExactly) {
    keep(credential(kNow));
    ASSERT_TRUE(token().has_value());
    auto requests = hub_->requests();
    // One request in total, so a refresh does not look up the user or try anything else on the
    // way.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["path"], kTokenPath);
    // Written out rather than built from kClientId, so the field order and encoding are compared
    // byte for byte.
    const std::string body =
        "client_id=Iv1.kestravon-test&grant_type=refresh_token&refresh_token=ghr_initial";
    EXPECT_EQ(requests[0]["body"], body);
    // Comparing the whole map means an extra header fails the test just as a missing one does.
    EXPECT_EQ(headers_of(requests[0]), (std::map<std::string, std::string>{
                                           {"Host", "127.0.0.1:" + std::to_string(hub_->port())},
                                           {"User-Agent", "Kestravon/0.1.0"},
                                           {"Accept", "application/json"},
                                           {"Content-Length", std::to_string(body.size())},
                                           {"Content-Type", "application/x-www-form-urlencoded"}}));
}

TEST_F(ConnectorTest, TheRestRequestCarriesFourHeaders) {
    // The server does not know "gho_x" and answers 401. That is enough here, since the request is
    // recorded all the same and the status must come back in the error.
    auto user = io_.run([this] { return connector_->get_json<UserResponse>("user", "gho_x"); });
    EXPECT_EQ(user.error(), GitHubAccountError::provider_rejected(401));
    auto requests = hub_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["path"], "/user");
    EXPECT_EQ(headers_of(requests[0]), (std::map<std::string, std::string>{
                                           {"Host", "127.0.0.1:" + std::to_string(hub_->port())},
                                           {"User-Agent", "Kestravon/0.1.0"},
                                           {"Accept", "application/vnd.github+json"},
                                           {"X-GitHub-Api-Version", "2022-11-28"},
                                           {"Authorization", "Bearer gho_x"}}));
}

TEST_F(ConnectorTest, RefreshTokenRules) {
    // Ten seconds are left on the access token, but a refresh is already due, so the token is not
    // handed out. A refresh token whose expiry equals the current time counts as expired.
    StoredCredential spent = credential(kNow + 10);
    spent.refresh_token_expires_at_unix = kNow;
    keep(spent);
    EXPECT_EQ(token().error(), Kind::SignInRequired);

    StoredCredential none = credential(kNow + 10);
    none.refresh_token.reset();
    keep(none);
    EXPECT_EQ(token().error(), Kind::SignInRequired);
    // A missing refresh token matters only once a refresh is due. With 301 seconds left the access
    // token still works.
    none.access_token_expires_at_unix = kNow + 301;
    keep(none);
    EXPECT_EQ(token().value(), "gho_initial");
    // None of these cases may reach the server, as there was no usable refresh token to send.
    EXPECT_EQ(refreshes(), 0u);
}

TEST_F(ConnectorTest, RefreshAnswers) {
    struct Case {
        const char* name;
        json script;
        std::optional<GitHubAccountError> error;
    };
    // The first row shows that an "error" member wins over a token in the same 200 answer. A cut
    // body is an invalid response, whereas a connection dropped without an answer means the
    // provider is unavailable. The last two rows apply the token text rule to both new tokens
    // before anything is saved.
    const Case cases[] = {
        {"200 with an error and a token",
         {{"body", R"({"error":"bad_refresh_token","access_token":"gho_new"})"}},
         Kind::SignInRequired},
        {"400", {{"status", 400}}, GitHubAccountError::provider_rejected(400)},
        {"body cut after 200", {{"cut_after", 10}}, Kind::ResponseInvalid},
        {"no answer", {{"drop", true}}, Kind::ProviderUnavailable},
        {"not JSON", {{"body", "access_token=gho_new"}}, Kind::ResponseInvalid},
        {"no access token", {{"body", R"({"token_type":"bearer"})"}}, Kind::ResponseInvalid},
        {"access token with a space",
         {{"body", R"({"access_token":"gho new"})"}},
         Kind::ResponseInvalid},
        {"refresh token with a tab",
         {{"body", R"({"access_token":"gho_new","refresh_token":"ghr\tnew"})"}},
         Kind::ResponseInvalid},
    };
    for (const Case& c : cases) {
        // The credential expires at the current time, so each round is certain to attempt a
        // refresh.
        keep(credential(kNow));
        // A copy, because the table is const and the rows leave out the path they share.
        json script = c.script;
        script["path"] = kTokenPath;
        hub_->script_next_answer(script);
        hub_->write_account(account_);  // whatever the grant spent, unspent again
        EXPECT_EQ(token().error(), *c.error) << c.name;
        // Nothing saved: the stored credential is as it was.
        EXPECT_EQ(kept()->access_token.view(), "gho_initial") << c.name;
        EXPECT_EQ(kept()->refresh_token->view(), "ghr_initial") << c.name;
    }
}

TEST_F(ConnectorTest, ARefreshAnswerWithoutExpiriesOrRefreshTokenKeepsWhatItMust) {
    keep(credential(kNow));
    hub_->script_next_answer({{"path", kTokenPath}, {"body", R"({"access_token":"gho_new"})"}});
    EXPECT_EQ(token().value(), "gho_new");
    StoredCredential saved = kept().value();
    // The old expiry must go with the old token. Kept beside the new one, kNow would make a
    // refresh due again on the very next call.
    EXPECT_FALSE(saved.access_token_expires_at_unix.has_value());
    // An answer that names no new refresh token leaves the old one and its expiry in place, so the
    // credential does not lose them.
    EXPECT_EQ(saved.refresh_token->view(), "ghr_initial");
    EXPECT_EQ(saved.refresh_token_expires_at_unix, kNow + 1000);
    // Without an expiry it is never refreshed again.
    clock_->advance(std::chrono::hours(1000));
    EXPECT_EQ(token().value(), "gho_new");
    EXPECT_EQ(refreshes(), 1u);

    hub_->write_account(account_);  // "ghr_initial" unspent again
    clock_->set_unix_time(support::Clock::Unix::time_point(std::chrono::seconds(kNow)));
    keep(credential(kNow));
    hub_->script_next_answer(
        {{"path", kTokenPath},
         {"body", R"({"access_token":"gho_b","expires_in":18446744073709551615,)"
                  R"("refresh_token":"ghr_b","refresh_token_expires_in":60})"}});
    EXPECT_EQ(token().value(), "gho_b");
    saved = kept().value();
    // Plain addition would wrap to kNow - 1 and make the new token look expired at once.
    EXPECT_EQ(saved.access_token_expires_at_unix, UINT64_MAX);  // saturated
    EXPECT_EQ(saved.refresh_token->view(), "ghr_b");
}

TEST_F(ConnectorTest, ARefreshWhoseSaveFailsIsHeldUsedAndSavedLater) {
    keep(credential(kNow));
    // Only the next save fails. By then the server has already spent "ghr_initial", so dropping
    // the new credential would lose the only pair that still works; the call must succeed and keep
    // it in memory.
    keychain_->fail_next(FakeKeychain::Operation::AddOrUpdate,
                         KeychainStatus::InteractionNotAllowed);
    auto first = token();
    ASSERT_TRUE(first.has_value()) << first.error().code();
    EXPECT_NE(*first, "gho_initial");
    EXPECT_EQ(kept()->access_token.view(), "gho_initial");  // the spent one is still stored

    // The next call uses the held credential and saves it, without refreshing again.
    EXPECT_EQ(token().value(), *first);
    EXPECT_EQ(kept()->access_token.view(), *first);
    EXPECT_EQ(refreshes(), 1u);
    // Saved now: later calls read the keychain as usual.
    const std::size_t saves = keychain_->count(FakeKeychain::Operation::AddOrUpdate);
    EXPECT_EQ(token().value(), *first);
    // An unchanged count shows that the held credential was let go after its save. Otherwise each
    // call would write it again.
    EXPECT_EQ(keychain_->count(FakeKeychain::Operation::AddOrUpdate), saves);
}

TEST_F(ConnectorTest, TwentyOverlappingCallsAtTheBoundaryMakeOneRefreshAndAllSucceed) {
    keep(credential(kNow + 300));
    // Holding the answer keeps the first refresh open while the other calls arrive, so the overlap
    // does not depend on timing.
    hub_->script_next_answer({{"path", kTokenPath}, {"hold", true}});
    std::vector<std::future<std::expected<GitHubAccessToken, GitHubAccountError>>> calls;
    for (int i = 0; i < 20; ++i) {
        // spawn returns at once with a future, unlike run, which waits. That is what lets the
        // twenty calls be under way together.
        calls.push_back(io_.spawn([this] { return connector_->access_token(); }));
    }
    ASSERT_TRUE(hub_->wait_until_held(kTokenPath));
    // Every call has read the keychain and found the refresh due before the answer comes.
    ASSERT_TRUE(kestravon::testing::eventually(
        [&] { return keychain_->count(FakeKeychain::Operation::Copy) >= 21; }));
    hub_->release();
    std::optional<std::string> first;
    // The calls must share one result. A second refresh would have sent a refresh token that was
    // already spent, or produced a different access token.
    for (auto& call : calls) {
        auto got = call.get();
        ASSERT_TRUE(got.has_value()) << got.error().code();
        if (!first) {
            first = std::string(got->text());
        }
        EXPECT_EQ(got->text(), *first);
    }
    EXPECT_NE(*first, "gho_initial");
    EXPECT_EQ(refreshes(), 1u);
    EXPECT_EQ(kept()->access_token.view(), *first);
}

TEST_F(ConnectorTest, ClearingWhileARefreshAnswerIsHeldLeavesNoItem) {
    keep(credential(kNow));
    hub_->script_next_answer({{"path", kTokenPath}, {"hold", true}});
    auto refreshing = io_.spawn([this] { return connector_->access_token(); });
    // The clear may start only after the refresh has reached the server; otherwise it could run
    // first and there would be nothing to refresh.
    ASSERT_TRUE(hub_->wait_until_held(kTokenPath));
    std::atomic<bool> clearing{false};
    auto cleared = io_.spawn([this, &clearing] {
        // Set before the clear is called, so the wait below proves that the task has begun, not
        // how far it has come. The flag is captured by reference and outlives the task, since its
        // future is awaited before the test ends.
        clearing = true;
        return connector_->clear_credential();
    });
    ASSERT_TRUE(kestravon::testing::eventually([&] { return clearing.load(); }));
    hub_->release();
    EXPECT_TRUE(refreshing.get().has_value());
    EXPECT_TRUE(cleared.get().has_value());
    // Both calls succeed, but the clear has the last word. A refresh that saved after it would
    // bring back a credential the user had removed.
    EXPECT_EQ(keychain_->item_count(), 0u);
    EXPECT_EQ(token().error(), Kind::SignInRequired);
}

TEST_F(ConnectorTest, ClearingAndANewSignInDropTheHeldCredential) {
    keep(credential(kNow));
    // Failing the save is how the test gets the connector to hold a credential in memory, which
    // the clear then has to drop along with the stored item.
    keychain_->fail_next(FakeKeychain::Operation::AddOrUpdate, KeychainStatus::Other);
    ASSERT_TRUE(token().has_value());
    ASSERT_TRUE(io_.run([this] { return connector_->clear_credential(); }).has_value());
    EXPECT_EQ(token().error(), Kind::SignInRequired);  // the held one is gone too

    hub_->write_account(account_);  // "ghr_initial" unspent again
    keep(credential(kNow));
    keychain_->fail_next(FakeKeychain::Operation::AddOrUpdate, KeychainStatus::Other);
    ASSERT_TRUE(token().has_value());
    // Without an expiry no refresh is due, so the next call has to return this exact token.
    StoredCredential signed_in = credential(std::nullopt);
    signed_in.access_token = support::SecretBuffer("gho_signed_in");
    ASSERT_TRUE(io_.run([&] { return connector_->store_credential(signed_in); }).has_value());
    EXPECT_EQ(token().value(), "gho_signed_in");
    // A held credential that survived the sign-in would be returned by the next call and saved
    // over the new item.
    EXPECT_EQ(kept()->access_token.view(), "gho_signed_in");
}

TEST_F(ConnectorTest, ValidatedAccessTokenAsksForTheUser) {
    keep(credential(std::nullopt));
    auto ok = io_.run([this] { return connector_->validated_access_token(); });
    ASSERT_TRUE(ok.has_value()) << ok.error().code();
    EXPECT_EQ(ok->text(), "gho_initial");
    EXPECT_EQ(hub_->count_requests("GET", "/user"), 1u);

    // The token itself is fine here, but a user without an avatar address is not accepted as a
    // valid answer.
    hub_->script_next_answer({{"path", "/user"}, {"body", R"({"login":"octo","avatar_url":""})"}});
    EXPECT_EQ(io_.run([this] { return connector_->validated_access_token(); }).error(),
              Kind::ResponseInvalid);
    hub_->script_next_answer({{"path", "/user"}, {"status", 401}});
    EXPECT_EQ(io_.run([this] { return connector_->validated_access_token(); }).error(),
              GitHubAccountError::provider_rejected(401));
}

// A spent rate limit answers 403 or 429 with GitHub's signs of it (a header, or only its
// message), and an outage 5xx: GitHub is unavailable for now, and signing in again would not
// help. A 403 without them keeps its meaning.
TEST_F(ConnectorTest, ASpentRateLimitIsTheProviderUnavailableNotARejection) {
    struct Request {
        const char* name;
        const char* path;
        // Sends the request and returns the error it ends in. The first two put their credential
        // back each time: one without an expiry, so that only the user is asked for, and one due
        // now, so that a refresh is sent.
        std::function<GitHubAccountError()> failure;
    };
    const Request requests[] = {
        {"the signed-in user", "/user",
         [&] {
             keep(credential(std::nullopt));
             return io_.run([this] { return connector_->validated_access_token(); }).error();
         }},
        {"a refresh", kTokenPath,
         [&] {
             keep(credential(kNow));
             return token().error();
         }},
        {"a listing page", "/user/installations", [&] { return load_account().error(); }},
    };
    // The same eight answers must mean the same for the three requests, which gives 24
    // combinations. A plain 403 stays a rejection with its status, while a 403 or 429 that carries
    // signs of a rate limit does not.
    const std::pair<json, GitHubAccountError> answers[] = {
        {{{"rate_limited", "primary"}}, Kind::ProviderUnavailable},
        {{{"rate_limited", "secondary"}}, Kind::ProviderUnavailable},
        {{{"rate_limited", "secondary"}, {"status", 429}}, Kind::ProviderUnavailable},
        {{{"rate_limited", "secondary_unannounced"}}, Kind::ProviderUnavailable},
        {{{"status", 403}}, GitHubAccountError::provider_rejected(403)},
        // An outage of GitHub's is no refusal either.
        {{{"status", 502}}, Kind::ProviderUnavailable},
        {{{"status", 503}}, Kind::ProviderUnavailable},
        {{{"status", 404}}, GitHubAccountError::provider_rejected(404)},
    };
    for (const Request& request : requests) {
        for (const auto& [answer, error] : answers) {
            json script = answer;
            script["path"] = request.path;
            hub_->script_next_answer(script);
            const GitHubAccountError got = request.failure();
            EXPECT_EQ(got, error) << request.name << " " << answer.dump();
            EXPECT_EQ(got.code(), error.code()) << request.name << " " << answer.dump();
        }
    }
    EXPECT_EQ(GitHubAccountError(Kind::ProviderUnavailable).code(), "github_provider_unavailable");
}

TEST_F(ConnectorTest, PreflightRunsTheProbe) {
    EXPECT_TRUE(io_.run([this] { return connector_->preflight_credential_storage(); }));
    // The probe has to write to notice this: only the next add or update fails, and its status
    // must come through as the matching storage error.
    keychain_->fail_next(FakeKeychain::Operation::AddOrUpdate,
                         KeychainStatus::AuthenticationFailed);
    EXPECT_EQ(io_.run([this] { return connector_->preflight_credential_storage(); }).error(),
              Kind::StorageAuthenticationFailed);
}

TEST_F(ConnectorTest, TheAccountListing) {
    // Repository 1 appears under both installations, and the names mix upper and lower case, to
    // test merging and order together.
    account_["installations"] = json::array({
        {{"id", 11},
         {"repositories",
          {{{"id", 1}, {"full_name", "b/x"}, {"private", false}},
           {{"id", 2}, {"full_name", "B/y"}, {"private", true}}}}},
        {{"id", 12},
         {"repositories",
          {{{"id", 3}, {"full_name", "a/z"}, {"private", false}},
           {{"id", 1}, {"full_name", "b/x"}, {"private", false}}}}},
    });
    hub_->write_account(account_);
    auto listing = load_account();
    ASSERT_TRUE(listing.has_value()) << listing.error().code();
    EXPECT_EQ(listing->first, (GitHubAccount{"octo", "https://avatars.example/o"}));
    // Repository 1 is listed once, under installation 11, which named it first. The order matches
    // a comparison by bytes, where "B" (0x42) comes before "a" (0x61) and "a" before "b"; ignoring
    // case would put "a/z" first.
    EXPECT_EQ(listing->second,
              (std::vector<GitHubRepository>{
                  {2, 11, "B/y", true}, {3, 12, "a/z", false}, {1, 11, "b/x", false}}));
    EXPECT_EQ(hub_->count_requests("GET", "/user/installations?per_page=100&page=1"), 1u);
    EXPECT_EQ(
        hub_->count_requests("GET", "/user/installations/12/repositories?per_page=100&page=1"), 1u);
}

// A suspended installation (GitHub sets "suspended_at" and refuses its repositories), or one
// that refuses its repository list, is left out and counted; the others are listed.
TEST_F(ConnectorTest, SuspendedOrRefusingInstallationsAreLeftOut) {
    // At 100 to a page, 150 repositories need two pages, which the second half of the test relies
    // on.
    json many = json::array();
    for (int i = 0; i < 150; ++i) {
        many.push_back(
            {{"id", 100 + i}, {"full_name", "p/r" + std::to_string(i)}, {"private", false}});
    }
    account_["installations"] = json::array({
        {{"id", 11},
         {"suspended_at", "2026-12-01T10:00:00Z"},
         {"repositories", {{{"id", 1}, {"full_name", "a/suspended"}, {"private", false}}}}},
        {{"id", 12}, {"repositories", {{{"id", 2}, {"full_name", "b/kept"}, {"private", true}}}}},
        {{"id", 13}, {"refuse_repositories", true}, {"repositories", many}},
    });
    hub_->write_account(account_);
    auto listing = load_account();
    ASSERT_TRUE(listing.has_value()) << listing.error().code();
    // The 2 counts installation 11, which is suspended, and 13, which refuses its list.
    EXPECT_EQ(listing->first, (GitHubAccount{"octo", "https://avatars.example/o", 2}));
    EXPECT_EQ(listing->second, (std::vector<GitHubRepository>{{2, 12, "b/kept", true}}));
    // The suspended installation is recognised from the installation list alone, so its
    // repositories are not even asked for.
    EXPECT_EQ(hub_->count_requests("GET", "/user/installations/11/repositories"), 0u);
    EXPECT_EQ(
        to_json(listing->first).dump(),
        R"({"login":"octo","avatarUrl":"https://avatars.example/o","installationsLeftOut":2})");

    // A refusal on a later page drops what the installation listed before it.
    account_["installations"][2].erase("refuse_repositories");
    hub_->write_account(account_);
    // Two answers are queued for the same path and used in order. The first holds at least a full
    // page, so the connector asks for another and gets the 403. Without that second request only
    // one installation would be left out, not two.
    hub_->script_next_answer({{"path", "/user/installations/13/repositories"},
                              {"body", json{{"total_count", 150}, {"repositories", many}}.dump()}});
    json refused = {{"path", "/user/installations/13/repositories"}, {"status", 403}};
    hub_->script_next_answer(refused);
    auto later = load_account();
    ASSERT_TRUE(later.has_value()) << later.error().code();
    EXPECT_EQ(later->first.installations_left_out, 2u);
    // None of the 150 repositories already received may remain, as a partial list would look like
    // a complete one.
    EXPECT_EQ(later->second, (std::vector<GitHubRepository>{{2, 12, "b/kept", true}}));
}

TEST_F(ConnectorTest, AThousandInstallationsTakeTenRequests) {
    add_installations(1000);
    auto listing = load_account();
    ASSERT_TRUE(listing.has_value()) << listing.error().code();
    EXPECT_TRUE(listing->second.empty());
    // A path without its query counts every page of it, while one with a query, as below, counts
    // that page alone. The tenth page is full as well, yet no eleventh is requested.
    EXPECT_EQ(hub_->count_requests("GET", "/user/installations"), 10u);
    EXPECT_EQ(hub_->count_requests("GET", "/user/installations?per_page=100&page=10"), 1u);
}

TEST_F(ConnectorTest, AShortFirstPageEndsTheListing) {
    // 99 is one short of a full page, so the first answer is known to be the last.
    add_installations(99, 1);
    auto listing = load_account();
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(listing->second.size(), 99u);
    EXPECT_EQ(hub_->count_requests("GET", "/user/installations"), 1u);
}

TEST_F(ConnectorTest, ListingLimitsAndInvalidAnswers) {
    struct Case {
        const char* name;
        json installations;
        // An optional extra answer for cases that the account data alone cannot produce, such as
        // an oversized page or a refusal.
        std::optional<json> script;
        GitHubAccountError error;
    };
    json one_repo = {{{"id", 1}, {"full_name", "o/r"}, {"private", false}}};
    json many(json::array());
    // One more than the limit of 1,000, sent as a single page. The limit must hold even when a
    // server returns more entries than the 100 asked for.
    for (int i = 0; i < 1001; ++i) {
        many.push_back({{"id", i + 1}});
    }
    // A total_count above 10,000 is refused even though just one repository is listed, so the
    // connector need not fetch the pages to find out. A 404 or 502 for one installation's
    // repositories fails the whole listing, unlike the 403 above, which only leaves that
    // installation out.
    const Case cases[] = {
        {"total_count 10,001",
         {{{"id", 5}, {"total_count", 10001}, {"repositories", one_repo}}},
         std::nullopt,
         Kind::AccountTooLarge},
        {"1,001 installations on one page", json::array(),
         json{{"path", "/user/installations"}, {"body", json{{"installations", many}}.dump()}},
         Kind::AccountTooLarge},
        {"installation id 0", {{{"id", 0}}}, std::nullopt, Kind::ResponseInvalid},
        {"installation id below 0", {{{"id", -4}}}, std::nullopt, Kind::ResponseInvalid},
        {"repository id 0",
         {{{"id", 5}, {"repositories", {{{"id", 0}, {"full_name", "o/r"}, {"private", false}}}}}},
         std::nullopt,
         Kind::ResponseInvalid},
        {"repository without its private flag",
         {{{"id", 5}, {"repositories", {{{"id", 3}, {"full_name", "o/r"}}}}}},
         std::nullopt,
         Kind::ResponseInvalid},
        {"a listing request refused",
         {{{"id", 5}, {"repositories", one_repo}}},
         json{{"path", "/user/installations/5/repositories"}, {"status", 404}},
         GitHubAccountError::provider_rejected(404)},
        {"a listing request in an outage",
         {{{"id", 5}, {"repositories", one_repo}}},
         json{{"path", "/user/installations/5/repositories"}, {"status", 502}},
         Kind::ProviderUnavailable},
        {"an installation with a suspended_at of the wrong type",
         {{{"id", 5}, {"suspended_at", 7}, {"repositories", one_repo}}},
         std::nullopt,
         Kind::ResponseInvalid},
        {"a user without avatar", json::array(),
         json{{"path", "/user"}, {"body", R"({"login":"octo","avatar_url":""})"}},
         Kind::ResponseInvalid},
    };
    for (const Case& c : cases) {
        account_["installations"] = c.installations;
        hub_->write_account(account_);
        if (c.script) {
            hub_->script_next_answer(*c.script);
        }
        auto listing = load_account();
        // Stops here on an unexpected success, because there would be no error to read in the next
        // line.
        ASSERT_FALSE(listing.has_value()) << c.name;
        EXPECT_EQ(listing.error(), c.error) << c.name;
    }
}

TEST_F(ConnectorTest, TenThousandRepositoriesAreTheLimit) {
    // 100 full pages of one installation, then one more repository in a second one.
    json repos = json::array();
    for (int i = 0; i < 10000; ++i) {
        repos.push_back(
            {{"id", i + 1}, {"full_name", "o/r" + std::to_string(i)}, {"private", false}});
    }
    account_["installations"] = json::array({{{"id", 1}, {"repositories", repos}}});
    hub_->write_account(account_);
    auto full = load_account();
    ASSERT_TRUE(full.has_value()) << full.error().code();
    EXPECT_EQ(full->second.size(), 10000u);
    // 10,000 repositories are exactly 100 pages. The last one is full, but no further request
    // follows it.
    EXPECT_EQ(hub_->count_requests("GET", "/user/installations/1/repositories"), 100u);

    // The limit applies to the account as a whole: neither installation is over it, but together
    // they have 10,001. The id 99999 is not among 1 to 10,000, so the repository cannot be merged
    // away as a duplicate.
    account_["installations"].push_back(
        {{"id", 2}, {"repositories", {{{"id", 99999}, {"full_name", "p/q"}, {"private", false}}}}});
    hub_->write_account(account_);
    EXPECT_EQ(load_account().error(), Kind::AccountTooLarge);
}

}  // namespace
}  // namespace kestravon::github_account
