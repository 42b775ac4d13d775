/*
 * Drives a GitHubAccountConnector through the device sign-in against a scripted FakeHub, a
 * FakeKeychain and a manual clock. A test scripts the token answers, calls begin, advances the
 * clock past the poll interval and polls, then compares the result with the requests the hub
 * logged and the keychain's item. Cancel, expiry, denial or success ends the session, and a new
 * begin replaces it. A credential whose save is refused is held apart from the session, with its
 * own time limit, for a retry. Calls run on one IoThread, where a poll can stay suspended while
 * another call runs.
 */
#include "kestravon/github_account/device_flow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account_fixture.h"
#include "kestravon/github_account/connector.h"
#include "kestravon/github_account/keychain_store.h"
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
using std::chrono::milliseconds;
using std::chrono::seconds;

using fixture::kClientId;
using fixture::kNow;
using fixture::kTokenPath;
constexpr const char* kDevicePath = "/login/device/code";

using PollResult = std::expected<DeviceFlowPoll, GitHubAccountError>;

// The helpers run the connector's coroutines on io_ and wait for the result, so a test body reads
// as plain calls in order.
class DeviceFlowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hub_.emplace(dir_ / "hub");
        account_ = {
            {"client_id", kClientId},
            {"device_code", "dc_fixed"},
            {"user", {{"login", "octo"}, {"avatar_url", "https://avatars.example/o"}}},
            {"access_tokens", json::array()},
            {"refresh_tokens", json::array()},
            {"installations",
             {{{"id", 7},
               {"repositories", {{{"id", 11}, {"full_name", "octo/notes"}, {"private", true}}}}}}}};
        hub_->write_account(account_);
        connector_ = GitHubAccountConnector::create(kClientId, hub_->base(), hub_->base(), store_,
                                                    ConnectorRuntime{pool_, clock_})
                         .value();
    }
    // Sleeping expiry tasks wake and end, so that the executor's thread can stop.
    void TearDown() override { clock_->advance(std::chrono::hours(1)); }

    // The device code's token answers, in order, and the device object of the code answer.
    void script(const json& answers, const json& device = json::object()) {
        // Starts from the hub's present account, not the copy made in SetUp, so tokens the hub has
        // added since are kept. Only the two scripted keys change, and an omitted device resets
        // the device object to empty.
        account_ = hub_->account();
        account_["device_answers"] = answers;
        account_["device"] = device;
        hub_->write_account(account_);
    }

    std::expected<DeviceFlowPrompt, GitHubAccountError> begin() {
        return io_.run([this] { return connector_->begin(); });
    }
    PollResult poll() {
        return io_.run([this] { return connector_->poll(); });
    }
    void cancel() {
        io_.run([this] { return connector_->cancel_connection(); });
    }
    PollResult retry() {
        return io_.run([this] { return connector_->retry_pending_credential_storage(); });
    }
    std::size_t token_requests() const { return hub_->count_requests("POST", kTokenPath); }
    void advance(std::chrono::nanoseconds step) { clock_->advance(step); }

    // Gives nothing for an error and for a connected answer alike, so comparing the result with a
    // number fails unless the poll really said pending.
    static std::optional<std::uint64_t> pending_seconds(const PollResult& r) {
        if (!r || r->pending_answer() == nullptr) {
            return std::nullopt;
        }
        return r->pending_answer()->retry_after_seconds;
    }
    // Reads the fake keychain directly instead of through the store. No item gives nothing, while
    // text that does not parse makes value() throw and fails the test.
    std::optional<StoredCredential> kept() const {
        auto text = keychain_->item(kCredentialService, kCredentialAccount);
        if (!text) {
            return std::nullopt;
        }
        return parse_stored_credential(*text).value();
    }
    // A sign-in whose keychain save the user refuses: the credential is held.
    void sign_in_with_refused_save() {
        script({"token"});
        ASSERT_TRUE(begin().has_value());
        // These five seconds count in the timelines of the expiry tests. A held credential's time
        // starts at the poll below, not at begin.
        advance(seconds(5));
        // Set only after begin, because begin probes the keychain with an AddOrUpdate of its own
        // and would use up the scripted refusal. The next such operation is then the save that
        // poll makes.
        keychain_->fail_next(FakeKeychain::Operation::AddOrUpdate, KeychainStatus::UserCancelled);
        ASSERT_EQ(poll().error(), Kind::StorageRetryAvailable);
    }

    TempDir dir_;
    // Optional because it is built in SetUp, from a path below dir_. Declared after dir_, it is
    // destroyed before it.
    std::optional<FakeHub> hub_;
    json account_;
    std::shared_ptr<FakeKeychain> keychain_ = std::make_shared<FakeKeychain>();
    std::shared_ptr<GitHubCredentialStore> store_ =
        std::make_shared<PlatformGitHubCredentialStore>(keychain_);
    std::shared_ptr<support::BlockingPool> pool_ = std::make_shared<support::BlockingPool>(4);
    std::shared_ptr<support::ManualClock> clock_ =
        std::make_shared<support::ManualClock>(support::Clock::Unix::time_point(seconds(kNow)));
    std::shared_ptr<GitHubAccountConnector> connector_;
    IoThread io_;  // last: stopped first, while everything it runs on still exists
};

TEST_F(DeviceFlowTest, SignInFromBeginToConnectedStoresTheCredential) {
    script({"authorization_pending", "token"});
    auto prompt = begin();
    ASSERT_TRUE(prompt.has_value());
    EXPECT_EQ(support::json::write_compact(to_json(*prompt)),
              R"({"userCode":"WDJB-MJHT","verificationUri":"https://127.0.0.1/login/device",)"
              R"("expiresInSeconds":900,"pollIntervalSeconds":5})");
    const auto requests = hub_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], kDevicePath);
    EXPECT_EQ(requests[0]["body"], std::string("client_id=") + "Iv1.kestravon-test");
    // The storage probe ran before the request and left nothing behind.
    EXPECT_EQ(keychain_->count(FakeKeychain::Operation::AddOrUpdate), 1u);
    EXPECT_EQ(keychain_->item_count(), 0u);

    // Too early: answered without a request.
    EXPECT_EQ(pending_seconds(poll()), 5u);
    EXPECT_EQ(token_requests(), 0u);

    advance(seconds(5));
    EXPECT_EQ(pending_seconds(poll()), 5u);
    ASSERT_EQ(token_requests(), 1u);
    EXPECT_EQ(hub_->requests().back()["body"],
              "client_id=Iv1.kestravon-test&device_code=dc_fixed"
              "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");

    advance(seconds(5));
    auto connected = poll();
    ASSERT_TRUE(connected.has_value()) << connected.error().code();
    EXPECT_EQ(support::json::write_compact(to_json(*connected)),
              R"({"status":"connected","account":{"login":"octo",)"
              R"("avatarUrl":"https://avatars.example/o"},"repositories":[{"id":11,)"
              R"("installationId":7,"fullName":"octo/notes","private":true}]})");
    auto stored = kept();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->login, "octo");
    // Lifetimes count from the moment of the token answer, 10 seconds in after two advances of 5:
    // 28800 s is 8 hours and 15811200 s is 183 days.
    EXPECT_EQ(stored->access_token_expires_at_unix, kNow + 10 + 28800);
    EXPECT_EQ(stored->refresh_token_expires_at_unix, kNow + 10 + 15811200);
    // The issued token is one the host accepts for the REST API and for Git.
    auto tokens = hub_->account()["access_tokens"];
    EXPECT_NE(std::find(tokens.begin(), tokens.end(), std::string(stored->access_token.view())),
              tokens.end());

    // The session ended with the sign-in.
    EXPECT_EQ(poll().error(), Kind::ConnectionNotStarted);
}

TEST_F(DeviceFlowTest, PollWithoutBeginOrAfterCancelIsNotStarted) {
    EXPECT_EQ(poll().error(), Kind::ConnectionNotStarted);
    ASSERT_TRUE(begin().has_value());
    cancel();
    advance(seconds(5));
    EXPECT_EQ(poll().error(), Kind::ConnectionNotStarted);
    EXPECT_EQ(token_requests(), 0u);
    EXPECT_EQ(GitHubAccountError(Kind::ConnectionNotStarted).code(),
              "github_connection_not_started");
}

TEST_F(DeviceFlowTest, IntervalIsClampedAndTheAnswerChecked) {
    struct Case {
        json interval;
        std::uint64_t expected;
    };
    // Values below 5 are raised to 5 and values above 60 lowered to 60: 3 gives 5, 61 gives 60,
    // while 59 and 60 stay as they are. Null falls back to 5.
    const Case cases[] = {{"absent", 5}, {nullptr, 5}, {0, 5},   {3, 5},
                          {5, 5},        {59, 59},     {60, 60}, {61, 60}};
    for (const Case& c : cases) {
        script(json::array(), {{"interval", c.interval}});
        auto prompt = begin();
        ASSERT_TRUE(prompt.has_value()) << c.interval;
        EXPECT_EQ(prompt->poll_interval_seconds, c.expected) << c.interval;
        // No time has passed since begin, so the early answer is the full interval: the clamped
        // value drives the polling and not just the prompt.
        EXPECT_EQ(pending_seconds(poll()), c.expected) << c.interval;
    }

    // Each object spoils one field of an otherwise good answer. A validity of 59 seconds is
    // refused where 60 passes below, and the address must be absolute, use https and name the
    // hub's own host.
    const json refused[] = {
        {{"expires_in", 59}},
        {{"verification_uri", "http://127.0.0.1/login/device"}},
        {{"verification_uri", "https://github.example/login/device"}},
        {{"verification_uri", "/login/device"}},
        {{"user_code", ""}},
    };
    for (const json& device : refused) {
        script(json::array(), device);
        auto prompt = begin();
        ASSERT_FALSE(prompt.has_value()) << device;
        EXPECT_EQ(prompt.error(), Kind::ResponseInvalid) << device;
        EXPECT_EQ(prompt.error().code(), "github_connection_failed");
        // In the first round a session from the loop above is still alive, so this also shows that
        // a failed begin ends the session before it.
        EXPECT_EQ(poll().error(), Kind::ConnectionNotStarted) << device;
    }
    script(json::array(), {{"expires_in", 60}});
    EXPECT_TRUE(begin().has_value());

    // A refused or undecodable code answer leaves no session.
    hub_->script_next_answer({{"path", kDevicePath}, {"status", 422}});
    EXPECT_EQ(begin().error(), GitHubAccountError::provider_rejected(422));
    // An outage of GitHub's is GitHub unavailable, not a refusal.
    hub_->script_next_answer({{"path", kDevicePath}, {"status", 503}});
    EXPECT_EQ(begin().error(), Kind::ProviderUnavailable);
    // The body names device_code twice and is refused as a whole, rather than one of the two
    // values being picked.
    hub_->script_next_answer(
        {{"path", kDevicePath}, {"body", R"({"device_code":"a","device_code":"b",
        "user_code":"u","verification_uri":"https://127.0.0.1/","expires_in":900})"}});
    EXPECT_EQ(begin().error(), Kind::ResponseInvalid);
    EXPECT_EQ(poll().error(), Kind::ConnectionNotStarted);
}

TEST_F(DeviceFlowTest, EarlyPollsAnswerTheWholeSecondsLeftAndAtLeastOne) {
    ASSERT_TRUE(begin().has_value());
    // Of the 5 seconds 2.7 are left, which rounds down to 2. After the next step 0.4 are left,
    // which would round to 0 and is lifted to 1, so the caller is not told to poll again at once.
    advance(milliseconds(2300));
    EXPECT_EQ(pending_seconds(poll()), 2u);
    advance(milliseconds(2300));
    EXPECT_EQ(pending_seconds(poll()), 1u);
    EXPECT_EQ(token_requests(), 0u);
}

TEST_F(DeviceFlowTest, SlowDownRaisesTheIntervalUpToSixty) {
    script({"slow_down", "slow_down"}, {{"interval", 57}});
    ASSERT_TRUE(begin().has_value());
    advance(seconds(57));
    // The first slow_down raises 57 to the ceiling of 60, and the second one below leaves it
    // there. The poll one second too early costs no request, so three polls make two requests.
    EXPECT_EQ(pending_seconds(poll()), 60u);
    advance(seconds(59));
    EXPECT_EQ(pending_seconds(poll()), 1u);
    advance(seconds(1));
    EXPECT_EQ(pending_seconds(poll()), 60u);
    EXPECT_EQ(token_requests(), 2u);
}

TEST_F(DeviceFlowTest, ErrorTextsEndOrKeepTheSession) {
    struct Case {
        const char* error;
        Kind kind;
        bool pollable_after;
    };
    const Case cases[] = {
        {"expired_token", Kind::AuthorizationExpired, false},
        {"access_denied", Kind::AuthorizationDenied, false},
        {"incorrect_client_credentials", Kind::AuthorizationFailed, true},
    };
    for (const Case& c : cases) {
        script({c.error, "authorization_pending"});
        ASSERT_TRUE(begin().has_value());
        advance(seconds(5));
        EXPECT_EQ(poll().error(), c.kind) << c.error;
        auto again = poll();
        if (c.pollable_after) {
            EXPECT_EQ(pending_seconds(again), 5u) << c.error;
        } else {
            EXPECT_EQ(again.error(), Kind::ConnectionNotStarted) << c.error;
        }
    }
    EXPECT_EQ(GitHubAccountError(Kind::AuthorizationDenied).code(), "github_authorization_denied");
    EXPECT_EQ(GitHubAccountError(Kind::AuthorizationFailed).code(), "github_connection_failed");
}

TEST_F(DeviceFlowTest, TheCodeExpiresOnTheClock) {
    script(json::array(), {{"expires_in", 60}});
    ASSERT_TRUE(begin().has_value());
    advance(seconds(59));
    EXPECT_TRUE(pending_seconds(poll()).has_value());
    // At exactly 60 seconds the code counts as expired, and that takes precedence over the poll
    // interval: the last poll was one second ago, yet the answer is not pending. The expiry is
    // reported once, and then the session is gone.
    advance(seconds(1));
    EXPECT_EQ(poll().error(), Kind::AuthorizationExpired);
    EXPECT_EQ(poll().error(), Kind::ConnectionNotStarted);
}

TEST_F(DeviceFlowTest, ConcurrentPollsSendOneRequest) {
    script({"authorization_pending"});
    ASSERT_TRUE(begin().has_value());
    advance(seconds(5));
    hub_->script_next_answer({{"path", kTokenPath}, {"hold", true}});
    auto first = io_.spawn([this] { return connector_->poll(); });
    // Without this wait the second poll could run before the first request has left, and itself
    // become the one that is held.
    ASSERT_TRUE(hub_->wait_until_held(kTokenPath));
    // The request in flight is not repeated. With the wait already over, the answer is the minimum
    // of 1 second.
    EXPECT_EQ(pending_seconds(poll()), 1u);
    hub_->release();
    EXPECT_EQ(pending_seconds(first.get()), 5u);
    EXPECT_EQ(token_requests(), 1u);
}

TEST_F(DeviceFlowTest, CancelWhileTheAnswerIsHeldEndsThatPoll) {
    script({"authorization_pending"});
    ASSERT_TRUE(begin().has_value());
    advance(seconds(5));
    hub_->script_next_answer({{"path", kTokenPath}, {"hold", true}});
    auto held = io_.spawn([this] { return connector_->poll(); });
    ASSERT_TRUE(hub_->wait_until_held(kTokenPath));
    // Ends the session while its poll is suspended in the request. The pending answer that arrives
    // later is dropped, as its session is gone.
    cancel();
    hub_->release();
    EXPECT_EQ(held.get().error(), Kind::ConnectionNotStarted);
    EXPECT_EQ(poll().error(), Kind::ConnectionNotStarted);
}

TEST_F(DeviceFlowTest, ABeginWhileAnAnswerIsHeldSupersedesThatPoll) {
    script({"token"});
    ASSERT_TRUE(begin().has_value());
    advance(seconds(5));
    hub_->script_next_answer({{"path", kTokenPath}, {"hold", true}});
    auto held = io_.spawn([this] { return connector_->poll(); });
    ASSERT_TRUE(hub_->wait_until_held(kTokenPath));
    // Replaces the session that the held poll belongs to. The hub then answers that poll with a
    // token, but the result is discarded and nothing is saved.
    ASSERT_TRUE(begin().has_value());
    hub_->release();
    EXPECT_EQ(held.get().error(), Kind::ConnectionNotStarted);
    EXPECT_FALSE(kept().has_value());
    // The newer session stands.
    EXPECT_EQ(pending_seconds(poll()), 5u);
}

TEST_F(DeviceFlowTest, RefusedOrUnusableTokenAnswersKeepTheSessionPollable) {
    script({"token", "token", "token", "token"});
    ASSERT_TRUE(begin().has_value());
    advance(seconds(5));
    const std::string long_token(4097, 't');
    // In the first answer the token is well formed, so the status alone causes the refusal. The
    // other two fail on the token itself: one contains a space, one is 4097 characters long.
    const json answers[] = {
        {{"path", kTokenPath}, {"status", 400}, {"body", R"({"access_token":"gho_valid"})"}},
        {{"path", kTokenPath}, {"body", R"({"access_token":"gho_with space"})"}},
        {{"path", kTokenPath}, {"body", json{{"access_token", long_token}}.dump()}},
    };
    const GitHubAccountError expected[] = {GitHubAccountError::provider_rejected(400),
                                           Kind::ResponseInvalid, Kind::ResponseInvalid};
    // The clock stands still in this loop, yet each poll reaches the hub: such an answer does not
    // start a new wait.
    for (std::size_t i = 0; i < std::size(answers); ++i) {
        hub_->script_next_answer(answers[i]);
        auto got = poll();
        ASSERT_FALSE(got.has_value()) << answers[i];
        EXPECT_EQ(got.error(), expected[i]) << answers[i];
    }
    EXPECT_EQ(expected[0].code(), "github_provider_rejected");
    EXPECT_FALSE(kept().has_value());
    auto connected = poll();
    ASSERT_TRUE(connected.has_value());
    EXPECT_NE(connected->connected_answer(), nullptr);
}

TEST_F(DeviceFlowTest, ARefusedSaveIsHeldForARetryThatSendsNothing) {
    sign_in_with_refused_save();
    EXPECT_FALSE(kept().has_value());
    EXPECT_EQ(poll().error(), Kind::ConnectionNotStarted);

    // No new sign-in while the held credential's time runs.
    const std::size_t code_requests = hub_->count_requests("POST", kDevicePath);
    // The refusal comes before the code request, as the unchanged count shows; a second sign-in
    // would otherwise compete with the credential still held.
    EXPECT_EQ(begin().error(), Kind::StorageRetryAvailable);
    EXPECT_EQ(hub_->count_requests("POST", kDevicePath), code_requests);

    // A failing retry reports the keychain's own failure and keeps the credential.
    keychain_->fail_next(FakeKeychain::Operation::AddOrUpdate, KeychainStatus::UserCancelled);
    EXPECT_EQ(retry().error(), Kind::StorageUserCancelled);
    // Counted after the failed retry, so the comparison covers the successful one. The account and
    // repositories it answers were therefore kept along with the credential, not fetched again.
    const std::size_t requests = hub_->requests().size();
    auto retried = retry();
    ASSERT_TRUE(retried.has_value()) << retried.error().code();
    ASSERT_NE(retried->connected_answer(), nullptr);
    EXPECT_EQ(retried->connected_answer()->account.login, "octo");
    EXPECT_EQ(retried->connected_answer()->repositories.size(), 1u);
    EXPECT_EQ(hub_->requests().size(), requests);
    ASSERT_TRUE(kept().has_value());
    EXPECT_EQ(kept()->login, "octo");

    EXPECT_EQ(retry().error(), Kind::StorageRetryMissing);
    EXPECT_EQ(GitHubAccountError(Kind::StorageRetryMissing).code(),
              "credential_storage_retry_missing");
    EXPECT_TRUE(begin().has_value());
}

TEST_F(DeviceFlowTest, AHeldCredentialExpiresAfterSixHundredSeconds) {
    sign_in_with_refused_save();
    advance(seconds(599));
    // One second before the limit begin is still blocked; at exactly 600 seconds the credential is
    // expired. Retry reports the expiry once and drops the credential, so the next retry finds
    // none.
    EXPECT_EQ(begin().error(), Kind::StorageRetryAvailable);
    advance(seconds(1));
    EXPECT_EQ(retry().error(), Kind::StorageRetryExpired);
    EXPECT_EQ(retry().error(), Kind::StorageRetryMissing);

    sign_in_with_refused_save();
    advance(seconds(600));
    // Begin discards the expired credential and starts.
    EXPECT_TRUE(begin().has_value());
    EXPECT_EQ(retry().error(), Kind::StorageRetryMissing);
}

TEST_F(DeviceFlowTest, AnOlderExpiryTaskLeavesANewerHeldCredential) {
    sign_in_with_refused_save();
    // The first credential is held at 5 s and due at 605 s. Cancel at 305 s discards it but leaves
    // its expiry task asleep.
    advance(seconds(300));
    cancel();
    EXPECT_EQ(retry().error(), Kind::StorageRetryMissing);
    sign_in_with_refused_save();  // held at 310 s, due at 910 s
    advance(seconds(400));        // the first task wakes at 605 s
    // It is now 710 s: the first task has woken, and the second credential still has 200 s to go.
    // Had that task cleared whatever was held, this retry would report StorageRetryMissing.
    auto retried = retry();
    EXPECT_TRUE(retried.has_value()) << retried.error().code();
}

TEST_F(DeviceFlowTest, ResumeAnswersTheStoredAccount) {
    auto none = io_.run([this] { return connector_->resume_authorized_account(); });
    EXPECT_EQ(none.error(), Kind::SignInRequired);
    EXPECT_EQ(none.error().code(), "github_connection_failed");

    script({"token"});
    ASSERT_TRUE(begin().has_value());
    advance(seconds(5));
    ASSERT_TRUE(poll().has_value());
    auto resumed = io_.run([this] { return connector_->resume_authorized_account(); });
    ASSERT_TRUE(resumed.has_value());
    ASSERT_NE(resumed->connected_answer(), nullptr);
    EXPECT_EQ(resumed->connected_answer()->account.login, "octo");
}

TEST(DeviceCodeResponse, DecodesStrictly) {
    auto ok = DeviceCodeResponse::decode(
        R"({"device_code":"d","user_code":"u","verification_uri":"https://x/","expires_in":900,)"
        R"("interval":null,"extra":[1]})");
    ASSERT_TRUE(ok.has_value());
    // Null reads as no interval at all, which leaves the default to the code that builds the
    // prompt. Unknown keys such as extra are ignored.
    EXPECT_FALSE(ok->interval.has_value());
    const char* refused[] = {
        R"({"user_code":"u","verification_uri":"https://x/","expires_in":900})",
        R"({"device_code":"d","user_code":"u","verification_uri":"https://x/","expires_in":-1})",
        R"({"device_code":"d","user_code":"u","verification_uri":"https://x/","expires_in":9,)"
        R"("interval":"5"})",
        R"({"device_code":1,"user_code":"u","verification_uri":"https://x/","expires_in":900})",
        "not json",
    };
    for (const char* body : refused) {
        EXPECT_FALSE(DeviceCodeResponse::decode(body).has_value()) << body;
    }
}

// The connected answer uses camelCase, as in avatarUrl, so this key is the odd one out; renaming
// it to match would change what readers of the JSON receive.
TEST(DeviceFlowPoll, PendingJsonKeepsItsSnakeCaseKey) {
    EXPECT_EQ(support::json::write_compact(to_json(DeviceFlowPoll::pending(7))),
              R"({"status":"pending","retry_after_seconds":7})");
}

}  // namespace
}  // namespace kestravon::github_account
