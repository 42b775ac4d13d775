/*
 * Runs the GitHub connection commands of a setup runtime against a scripted hub and a fake
 * keychain. It checks the three places they change: the keychain item, the selection held in
 * memory and the logins in the stored project records. A sign-in goes in a fixed order: script the
 * token answers, begin, advance the clock, poll. The poll that gets the token stores the
 * credential, fills the selection and rewrites matching logins under the sync gate. Several tests
 * break that path at one point, such as a held gate, a refused save or a poisoned selection, and
 * check what has changed by then.
 */
#include "kestravon/setup/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "setup_test_support.h"

namespace kestravon::setup {
namespace {

using command_result::CommandResult;
using kestravon::testing::FakeKeychain;
using nlohmann::json;
using std::chrono::seconds;

class ConnectionTest : public SetupTest, public ::testing::Test {
  protected:
    CommandResult begin() {
        return io_.run([this] { return begin_github_connection(*runtime_); });
    }
    CommandResult poll() {
        return io_.run([this] { return poll_github_connection(*runtime_); });
    }
    CommandResult resume(SetupRuntime& runtime) {
        return io_.run([&runtime] { return resume_github_connection(runtime); });
    }
    CommandResult disconnect() {
        return io_.run([this] { return disconnect_github_account(*runtime_); });
    }
    // Success reads as an empty string, so comparing with an expected code also fails when the
    // command succeeds.
    static std::string code(const CommandResult& r) { return r ? "" : r.error().code; }
    // An error, a null answer and an object without a status all read as an empty string, so a
    // mismatch fails the comparison.
    static std::string status(const CommandResult& r) {
        return r && r->is_object() ? r->value("status", "") : "";
    }

    // Returns a copy. The guard is a temporary that lives until the copy is made, so no lock is
    // held when the next command needs it.
    SetupSelection selection() { return **runtime_->selection().lock(); }
    // Reads the record back from the registry, so it shows what was saved and not what the runtime
    // remembers.
    std::string login_of(int n) const {
        return registry().load_workspace(testing::sample_workspace_id(n)).value().github_login;
    }
    std::string active_id() const {
        return registry().load_or_migrate().value().active_workspace_id.value_or("");
    }
    bool credential_stored() const {
        return keychain_
            ->item(github_account::kCredentialService, github_account::kCredentialAccount)
            .has_value();
    }
    // The four projects of the scenario: 1 on a connected repository under another login,
    // 2 (active) on no connected repository, 3 on the right repository id but another
    // installation, 4 on a connected repository id whose full name differs.
    void save_projects() const {
        // The numbers are the project, the installation id and the repository id. This project
        // alone is saved as active, which lets a test see whether a later save moves the active
        // project.
        save(project(2, 5, 99, "else/where", "mei"), store::MakeActive::Yes);
        save(project(1, 7, 11, "octo/notes", "mei"));
        save(project(3, 9, 11, "octo/notes", "mei"));
        save(project(4, 7, 13, "octo/other", "mei"));
    }
};

TEST_F(ConnectionTest, ConnectingFillsTheSelectionAndRewritesMatchingLogins) {
    save_projects();
    // The first poll is answered with "authorization_pending" and the second with the token.
    script({"authorization_pending", "token"});
    auto prompt = begin();
    ASSERT_TRUE(prompt.has_value()) << code(prompt);
    EXPECT_EQ((*prompt)["userCode"], "WDJB-MJHT");

    clock_->advance(seconds(5));
    auto pending = poll();
    ASSERT_EQ(status(pending), "pending") << code(pending);
    EXPECT_EQ((*pending)["retry_after_seconds"], 5);
    EXPECT_FALSE(selection().account.has_value());
    EXPECT_EQ(login_of(1), "mei");

    // The pending answer asked for 5 seconds, so the clock moves by that much before the next
    // poll.
    clock_->advance(seconds(5));
    auto connected = poll();
    ASSERT_EQ(status(connected), "connected") << code(connected);
    EXPECT_EQ((*connected)["account"]["login"], "octo");
    ASSERT_TRUE(selection().account.has_value());
    EXPECT_EQ(selection().account->login, "octo");
    ASSERT_EQ(selection().repositories.size(), 2u);
    EXPECT_EQ(selection().repositories[0].full_name, "octo/notes");
    EXPECT_TRUE(credential_stored());

    // Installation 7, repository 11 and the full name must all agree. Project 3 fails on
    // installation 9, and project 4 on its name.
    EXPECT_EQ(login_of(1), "octo");
    EXPECT_EQ(login_of(2), "mei");
    EXPECT_EQ(login_of(3), "mei");
    EXPECT_EQ(login_of(4), "mei");
    // Rewriting project 1 saves it, and that save must not make it the active project.
    EXPECT_EQ(active_id(), testing::sample_workspace_id(2));

    // A new process starts with an empty selection and fills it by resuming.
    auto restarted = make_runtime(store_);
    EXPECT_FALSE((**restarted->selection().lock()).account.has_value());
    auto resumed = resume(*restarted);
    ASSERT_EQ(status(resumed), "connected") << code(resumed);
    EXPECT_EQ((**restarted->selection().lock()).account->login, "octo");
    EXPECT_EQ((**restarted->selection().lock()).repositories.size(), 2u);

    // Disconnecting empties the keychain and the selection and leaves the projects' logins.
    auto gone = disconnect();
    ASSERT_TRUE(gone.has_value()) << code(gone);
    EXPECT_TRUE(gone->is_null());
    EXPECT_FALSE(credential_stored());
    EXPECT_FALSE(selection().account.has_value());
    EXPECT_TRUE(selection().repositories.empty());
    EXPECT_EQ(login_of(1), "octo");
    EXPECT_EQ(code(resume(*runtime_)), "github_connection_failed");
}

TEST_F(ConnectionTest, ResumeWithoutCredentialLeavesTheSelection) {
    {
        // A marker entry tells an untouched selection from an emptied one. The block ends the lock
        // before the commands run, since they use the same selection.
        auto s = runtime_->selection().lock();
        (*s)->repositories.push_back({1, 2, "a/b", false});
    }
    EXPECT_EQ(code(resume(*runtime_)), "github_connection_failed");
    EXPECT_EQ(selection().repositories.size(), 1u);
    // Disconnecting with no keychain item answers null and empties the selection.
    auto gone = disconnect();
    ASSERT_TRUE(gone.has_value());
    EXPECT_TRUE(selection().repositories.empty());
    // Cancel with nothing under way answers null.
    auto cancelled = io_.run([this] { return cancel_github_connection(*runtime_); });
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_TRUE(cancelled->is_null());
    EXPECT_EQ(code(poll()), "github_connection_not_started");
}

TEST_F(ConnectionTest, TheLoginRewriteWaitsForTheSyncGate) {
    save_projects();
    script({"token"});
    ASSERT_TRUE(begin().has_value());
    clock_->advance(seconds(5));

    // The test holds the gate itself, as a running sync would, so the poll has to wait after it
    // has the token.
    auto held = runtime_->try_sync_gate();
    ASSERT_TRUE(held.has_value());
    auto polled = io_.spawn([this] { return poll_github_connection(*runtime_); });
    // Waiting until the poll is queued matters: without it, the old login below could merely mean
    // that the poll had not got that far.
    ASSERT_TRUE(testing::eventually([this] { return runtime_->sync_gate().waiting() == 1; }));
    // A configuration command meanwhile gives up at once.
    auto second = runtime_->try_sync_gate();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().code(), "sync_in_progress");
    EXPECT_EQ(login_of(1), "mei");
    EXPECT_EQ(polled.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // The gate must be released before get(), which would otherwise block on a poll that is
    // waiting for this very gate.
    held->unlock();
    auto connected = polled.get();
    ASSERT_EQ(status(connected), "connected") << code(connected);
    EXPECT_EQ(login_of(1), "octo");
    // The poll has to give the gate back, or later syncs and configuration commands would be
    // refused.
    EXPECT_TRUE(runtime_->try_sync_gate().has_value());
}

TEST_F(ConnectionTest, ARefusedSaveIsRetriedThroughItsCommand) {
    save_projects();
    script({"token"});
    ASSERT_TRUE(begin().has_value());
    clock_->advance(seconds(5));
    // One refused write is enough: the poll has the token but cannot store it, and the retry below
    // then meets a working keychain.
    keychain_->fail_next(FakeKeychain::Operation::AddOrUpdate,
                         github_account::KeychainStatus::UserCancelled);
    EXPECT_EQ(code(poll()), "credential_storage_retry_available");
    EXPECT_FALSE(selection().account.has_value());
    EXPECT_EQ(login_of(1), "mei");
    // A new sign-in is refused while an unsaved credential waits for its retry.
    EXPECT_EQ(code(begin()), "credential_storage_retry_available");

    auto retried = io_.run([this] { return retry_github_credential_storage(*runtime_); });
    ASSERT_EQ(status(retried), "connected") << code(retried);
    EXPECT_TRUE(credential_stored());
    EXPECT_EQ(selection().account->login, "octo");
    EXPECT_EQ(login_of(1), "octo");
    // The successful retry used up the waiting credential, so a second one finds nothing to save.
    auto again = io_.run([this] { return retry_github_credential_storage(*runtime_); });
    EXPECT_EQ(code(again), "credential_storage_retry_missing");
}

TEST_F(ConnectionTest, AConnectedAccountWithoutRepositoriesChangesNoProject) {
    save_projects();
    auto account = hub_->account();
    // Without installations the account still signs in but offers no repositories.
    account["installations"] = json::array();
    hub_->write_account(account);
    {
        // The marker must vanish: an empty repository list replaces the old selection and is not
        // skipped.
        auto s = runtime_->selection().lock();
        (*s)->repositories.push_back({1, 2, "a/b", false});
    }
    script({"token"});
    ASSERT_TRUE(begin().has_value());
    clock_->advance(seconds(5));
    ASSERT_EQ(status(poll()), "connected");
    EXPECT_TRUE(selection().repositories.empty());
    EXPECT_EQ(selection().account->login, "octo");
    EXPECT_EQ(login_of(1), "mei");
}

TEST_F(ConnectionTest, TheCredentialModeIsReadAroundTheConnectorCall) {
    // Holding the hub's answer stops the command in the middle of its connector call, where the
    // reader count can be seen.
    hub_->script_next_answer({{"path", "/login/device/code"}, {"hold", true}});
    auto began = io_.spawn([this] { return begin_github_connection(*runtime_); });
    ASSERT_TRUE(hub_->wait_until_held("/login/device/code"));
    EXPECT_EQ(runtime_->credential_mode().readers(), 1u);
    hub_->release();
    EXPECT_TRUE(began.get().has_value());
    EXPECT_EQ(runtime_->credential_mode().readers(), 0u);
}

TEST_F(ConnectionTest, APoisonedSelectionFailsTheHandOverAndTheDisconnect) {
    script({"token"});
    ASSERT_TRUE(begin().has_value());
    clock_->advance(seconds(5));
    // The exception unwinds through the live guard, which poisons the selection for whoever locks
    // it next.
    try {
        auto s = runtime_->selection().lock();
        throw std::runtime_error("failed while holding the selection");
    } catch (const std::runtime_error&) {
    }
    // The account is connected (the keychain holds it), but the hand-over fails.
    EXPECT_EQ(code(poll()), "setup_unavailable");
    EXPECT_TRUE(credential_stored());
    // The keychain item is deleted even though the command reports an error, because the selection
    // cannot be emptied.
    EXPECT_EQ(code(disconnect()), "credential_storage_unavailable");
    EXPECT_FALSE(credential_stored());
}

}  // namespace
}  // namespace kestravon::setup
