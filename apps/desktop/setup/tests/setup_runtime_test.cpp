/*
 * Covers the runtime that the setup commands share: building it, its sync gate, the lookup of a
 * configured project, the mapping of registry errors to codes, and its access tokens. The gate and
 * the credential mode are shared state, so two tests hold an operation halfway, one at the gate
 * and one at the hub, and look at the locks meanwhile. The workspace lookup test damages its data
 * root step by step, and its stages cannot be reordered.
 */
#include "kestravon/setup/setup_runtime.h"

#include <gtest/gtest.h>

#include <fstream>

#include "setup_test_support.h"

namespace kestravon::setup {
namespace {

using store::ProjectRegistryError;
using store::ProjectRegistryErrorKind;

class SetupRuntimeTest : public SetupTest, public ::testing::Test {};

TEST_F(SetupRuntimeTest, AConnectorThatCannotBeBuiltIsGitHubNotConfigured) {
    // The unary plus turns each lambda into a plain function pointer. Without it the two lambdas
    // have different types and cannot share one initializer list. One change empties the client
    // id, the other uses a web base that is not https.
    for (auto change :
         {+[](github_settings::GitHubSettings& s) { s.oauth_client_id.clear(); },
          +[](github_settings::GitHubSettings& s) { s.web_base = "http://github.example/"; }}) {
        auto s = settings();
        change(s);
        auto runtime = SetupRuntime::create(
            s, data_root(), github_account::ConnectorRuntime{pool_, clock_}, store_);
        ASSERT_FALSE(runtime.has_value());
        EXPECT_EQ(runtime.error().code(), "github_not_configured");
    }
}

TEST_F(SetupRuntimeTest, TheSyncGateAdmitsOneHolder) {
    auto first = runtime_->try_sync_gate();
    ASSERT_TRUE(first.has_value());
    // The second attempt is refused at once instead of waiting, even though it comes from the same
    // thread as the first.
    auto refused = runtime_->try_sync_gate();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "sync_in_progress");

    auto waiter = io_.spawn([this]() -> asio::awaitable<bool> {
        // The gate lives until the coroutine returns and is released there, which lets the last
        // line of the test take it again.
        auto gate = co_await runtime_->wait_sync_gate();
        co_return true;
    });
    // Waits until the coroutine is really queued. If the first holder let go earlier, the waiter
    // might find the gate free and the handover would go untested.
    ASSERT_TRUE(testing::eventually([this] { return runtime_->sync_gate().waiting() == 1; }));
    first->unlock();
    EXPECT_TRUE(waiter.get());
    EXPECT_TRUE(runtime_->try_sync_gate().has_value());
}

TEST_F(SetupRuntimeTest, LoadConfiguredWorkspace) {
    auto none = load_configured_workspace(*runtime_, std::nullopt);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().code(), "workspace_not_configured");

    save(project(1, 7, 11, "octo/notes", "mei"));
    save(project(2, 7, 12, "octo/two", "mei"), store::MakeActive::Yes);
    // Project 1 is first in the list but project 2 is active, so a lookup without an id prefers
    // the active one over the order.
    EXPECT_EQ(load_configured_workspace(*runtime_, std::nullopt)->workspace_id,
              testing::sample_workspace_id(2));
    EXPECT_EQ(load_configured_workspace(*runtime_, testing::sample_workspace_id(1))->repository_id,
              11);
    EXPECT_EQ(load_configured_workspace(*runtime_, testing::sample_workspace_id(9)).error().code(),
              "workspace_not_configured");

    // A list that names no active project answers its first one.
    auto list = registry().load_or_migrate().value();
    list.active_workspace_id.reset();
    ASSERT_TRUE(registry().save_registry(list).has_value());
    EXPECT_EQ(load_configured_workspace(*runtime_, std::nullopt)->workspace_id,
              testing::sample_workspace_id(1));

    // A damaged list is restored by the load; one that cannot be read at all (a data root that
    // is no folder) is unavailable.
    {
        std::ofstream out(data_root() / "projects.json", std::ios::trunc);
        out << "{";
    }
    // Project 1 and not 2, so the restored list has no active project 2 either.
    EXPECT_EQ(load_configured_workspace(*runtime_, std::nullopt)->workspace_id,
              testing::sample_workspace_id(1));
    std::filesystem::remove_all(data_root());
    // A regular file now stands where the data root was, so no path below it can be opened and
    // there is no backup to restore from.
    std::ofstream(data_root()) << "not a folder";
    EXPECT_EQ(load_configured_workspace(*runtime_, std::nullopt).error().code(),
              "setup_unavailable");
}

TEST_F(SetupRuntimeTest, RegistryErrorCodes) {
    struct Case {
        ProjectRegistryError error;
        const char* code;
    };
    // The first four kinds keep codes of their own. The other four, whether the cause is the
    // registry's content, a workspace record or the operating system, all become
    // setup_unavailable.
    const Case cases[] = {
        {ProjectRegistryError::of(ProjectRegistryErrorKind::WorkspaceNotFound),
         "workspace_not_configured"},
        {ProjectRegistryError::of(ProjectRegistryErrorKind::RepositoryAlreadyConfigured),
         "repository_already_configured"},
        {ProjectRegistryError::of(ProjectRegistryErrorKind::FolderMappingOverlapsProject),
         "folder_mapping_overlaps_project"},
        {ProjectRegistryError::of(ProjectRegistryErrorKind::ProjectLimitReached),
         "project_limit_reached"},
        {ProjectRegistryError::of(ProjectRegistryErrorKind::InvalidRegistry), "setup_unavailable"},
        {ProjectRegistryError::of(ProjectRegistryErrorKind::UnsafeFile), "setup_unavailable"},
        {ProjectRegistryError::from_workspace(store::WorkspaceConfigError::invalid()),
         "setup_unavailable"},
        {ProjectRegistryError::from_os(support::OsError{EIO, "read"}), "setup_unavailable"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(project_registry_error_code(c.error), c.code);
    }
}

TEST_F(SetupRuntimeTest, TokensKeepTheAccountCodeAndDoNotHoldTheModeLock) {
    auto token = io_.run([this] { return runtime_->access_token(); });
    ASSERT_FALSE(token.has_value());
    // With no credential in the keychain, both token calls pass on the account's own code and do
    // not turn it into a setup code.
    EXPECT_EQ(token.error().code(), "github_connection_failed");
    auto validated = io_.run([this] { return runtime_->validated_access_token(); });
    EXPECT_EQ(validated.error().code(), "github_connection_failed");

    // A refresh held at the host: the mode's read side was released before it went out.
    github_account::StoredCredential due;
    due.login = "octo";
    due.access_token = support::SecretBuffer("gho_old");
    due.refresh_token = support::SecretBuffer("ghr_one");
    // Exactly the manual clock's Unix time, so the token is due and validated_access_token has to
    // ask the host for a new one.
    due.access_token_expires_at_unix = 1'800'000'000;
    keychain_->put(github_account::kCredentialService, github_account::kCredentialAccount,
                   std::string(github_account::serialize_stored_credential(due).value().view()));
    auto account = hub_->account();
    // The hub must know the same refresh token that the stored credential carries, or the refresh
    // at the end could not succeed.
    account["refresh_tokens"] = {"ghr_one"};
    hub_->write_account(account);
    // Scripted before the call is started, so the refresh request is sure to meet the hold.
    hub_->script_next_answer({{"path", "/login/oauth/access_token"}, {"hold", true}});
    auto refreshed = io_.spawn([this] { return runtime_->validated_access_token(); });
    ASSERT_TRUE(hub_->wait_until_held("/login/oauth/access_token"));
    // The request is at the host and unanswered at this point, so a read lock kept across the call
    // would show up here as one reader.
    EXPECT_EQ(runtime_->credential_mode().readers(), 0u);
    // Has to come before get(), which would otherwise wait for an answer that is still being held.
    hub_->release();
    EXPECT_TRUE(refreshed.get().has_value());

    EXPECT_EQ(runtime_->development_credential_mode_status(), std::pair(false, false));
}

}  // namespace
}  // namespace kestravon::setup
