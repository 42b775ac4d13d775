// Runs under test-support/keyring/run-with-keyring: a private D-Bus session with an unlocked
// gnome-keyring, so that the sign-in stores its credential through the Secret Service.
#include <gtest/gtest.h>

#include <chrono>

#include "kestravon/github_account/secret_service_backend.h"
#include "kestravon/setup/connection.h"
#include "setup_test_support.h"

namespace kestravon::setup {
namespace {

// SetupTest supplies the pool, clock, hub and project helpers; the keyring comes from the session
// the binary runs in.
class KeyringConnectionTest : public SetupTest, public ::testing::Test {};

TEST_F(KeyringConnectionTest, SignInStoresTheCredentialInTheSecretServiceAndDisconnectDeletesIt) {
    // The platform store takes the place of the fake keychain that the other connection tests use.
    auto runtime = SetupRuntime::create_with_platform_store(
                       settings(), data_root(), github_account::ConnectorRuntime{pool_, clock_})
                       .value();
    // The project starts under "mei", so finding "octo" after the poll proves that the stored
    // record was rewritten.
    save(project(1, 7, 11, "octo/notes", "mei"));
    script({"token"});
    ASSERT_TRUE(io_.run([&runtime] { return begin_github_connection(*runtime); }).has_value());
    clock_->advance(std::chrono::seconds(5));
    auto connected = io_.run([&runtime] { return poll_github_connection(*runtime); });
    ASSERT_TRUE(connected.has_value()) << connected.error().code;
    EXPECT_EQ((*connected)["status"], "connected");
    EXPECT_EQ(registry().load_workspace(testing::sample_workspace_id(1))->github_login, "octo");

    // A second backend reads the item, so the check does not depend on what the runtime holds in
    // memory.
    auto backend = github_account::make_secret_service_backend();
    support::SecretBuffer stored;
    ASSERT_EQ(backend->copy(github_account::kCredentialService, github_account::kCredentialAccount,
                            stored),
              github_account::KeychainStatus::Success);
    EXPECT_EQ(github_account::parse_stored_credential(stored.view()).value().login, "octo");

    // The stored credential serves a new runtime.
    auto restarted = SetupRuntime::create_with_platform_store(
                         settings(), data_root(), github_account::ConnectorRuntime{pool_, clock_})
                         .value();
    // This runtime has never signed in, so it can resume only from what the keyring holds.
    auto resumed = io_.run([&restarted] { return resume_github_connection(*restarted); });
    ASSERT_TRUE(resumed.has_value()) << resumed.error().code;

    ASSERT_TRUE(io_.run([&runtime] { return disconnect_github_account(*runtime); }).has_value());
    support::SecretBuffer gone;
    // ItemNotFound, unlike some other failure, shows that the service answered and that the item
    // is gone.
    EXPECT_EQ(
        backend->copy(github_account::kCredentialService, github_account::kCredentialAccount, gone),
        github_account::KeychainStatus::ItemNotFound);
}

}  // namespace
}  // namespace kestravon::setup
