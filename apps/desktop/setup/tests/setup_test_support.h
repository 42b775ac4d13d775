// The setup tests' world: a temporary HOME (so the data root is private), fakehub playing
// GitHub, a fake keychain, a manual clock and one SetupRuntime over them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kestravon/command_result/command_result.h"
#include "kestravon/data_root/data_root.h"
#include "kestravon/github_account/keychain_store.h"
#include "kestravon/github_account/stored_credential.h"
#include "kestravon/platform/facilities.h"
#include "kestravon/setup/project_creation.h"
#include "kestravon/setup/setup_runtime.h"
#include "kestravon/store/project_registry.h"
#include "kestravon/testing/fake_keychain.h"
#include "kestravon/testing/fakehub.h"
#include "kestravon/testing/io_thread.h"
#include "kestravon/testing/sample_projects.h"
#include "kestravon/testing/scoped_env.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::setup {

inline constexpr const char* kTestClientId = "Iv1.kestravon-test";

// The code of a failed command; empty for a success.
inline std::string code(const command_result::CommandResult& result) {
    return result ? std::string() : result.error().code;
}

// The account of "octo", with no token yet, whose installation 7 holds the private
// "octo/notes" (id 11) and the public "octo/renamed" (id 13).
inline nlohmann::json hub_account(const char* client_id) {
    return {{"client_id", client_id},
            {"user", {{"login", "octo"}, {"avatar_url", "https://avatars.example/o"}}},
            {"access_tokens", nlohmann::json::array()},
            {"refresh_tokens", nlohmann::json::array()},
            {"installations",
             {{{"id", 7},
               {"repositories",
                {{{"id", 11}, {"full_name", "octo/notes"}, {"private", true}},
                 {{"id", 13}, {"full_name", "octo/renamed"}, {"private", false}}}}}}}};
}

class SetupTest {
  protected:
    SetupTest() {
        hub_.emplace(dir_ / "hub");
        hub_->write_account(hub_account(kTestClientId));
        runtime_ = make_runtime(store_);
    }
    ~SetupTest() {
        // Sleeping expiry tasks wake and end, so that the executor's thread can stop.
        clock_->advance(std::chrono::hours(1));
    }
    SetupTest(const SetupTest&) = delete;
    SetupTest& operator=(const SetupTest&) = delete;

    github_settings::GitHubSettings settings() const {
        github_settings::GitHubSettings s;
        s.web_base = hub_->base();
        s.api_base = hub_->base();
        s.oauth_client_id = kTestClientId;
        return s;
    }
    // A runtime over `store` and, without another, this world's data root.
    std::unique_ptr<SetupRuntime> make_runtime(
        std::shared_ptr<github_account::GitHubCredentialStore> store,
        std::optional<std::filesystem::path> root = std::nullopt) {
        return SetupRuntime::create(settings(), root.value_or(data_root()),
                                    github_account::ConnectorRuntime{pool_, clock_},
                                    std::move(store))
            .value();
    }
    std::filesystem::path data_root() const {
        return data_root::data_root_for_home((dir_ / "home").string());
    }
    store::ProjectRegistryStore registry() const {
        return store::ProjectRegistryStore(data_root(), settings());
    }
    // A project on repository `repository_id` of `installation` named `full_name`, logged in
    // as `login`, with its own mapped folder.
    store::WorkspaceConfig project(int n, std::int64_t installation, std::int64_t repository_id,
                                   std::string full_name, std::string login) const {
        store::WorkspaceConfig c = testing::sample_project(n);
        c.installation_id = installation;
        c.repository_id = repository_id;
        c.repository_full_name = std::move(full_name);
        c.github_login = std::move(login);
        return c;
    }
    void save(const store::WorkspaceConfig& config,
              store::MakeActive active = store::MakeActive::No) const {
        if (!registry().save_workspace(config, active)) {
            throw std::runtime_error("cannot save the project");
        }
    }
    // A stored credential for "octo" whose access token the hub accepts, for REST and Git.
    void sign_in(const std::string& token) const {
        github_account::StoredCredential credential;
        credential.login = "octo";
        credential.access_token = support::SecretBuffer(token);
        keychain_->put(
            github_account::kCredentialService, github_account::kCredentialAccount,
            std::string(github_account::serialize_stored_credential(credential).value().view()));
        auto account = hub_->account();
        account["access_tokens"] = {token};
        hub_->write_account(account);
    }
    // The repository's Git address with `token` in it, for a plain git client.
    std::string git_url(const std::string& full_name, const std::string& token) const {
        return "http://x-access-token:" + token + "@127.0.0.1:" + std::to_string(hub_->port()) +
               "/" + full_name;
    }

    // The device code's token answers, in order.
    void script(const nlohmann::json& answers) const {
        auto account = hub_->account();
        account["device_answers"] = answers;
        hub_->write_account(account);
    }

    testing::TempDir dir_;
    testing::ScopedEnv home_{"HOME", (dir_ / "home").string()};
    std::optional<testing::FakeHub> hub_;
    std::shared_ptr<testing::FakeKeychain> keychain_ = std::make_shared<testing::FakeKeychain>();
    std::shared_ptr<github_account::GitHubCredentialStore> store_ =
        std::make_shared<github_account::PlatformGitHubCredentialStore>(keychain_);
    std::shared_ptr<support::BlockingPool> pool_ = std::make_shared<support::BlockingPool>(4);
    std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>(
        support::Clock::Unix::time_point(std::chrono::seconds(1'800'000'000)));
    std::unique_ptr<SetupRuntime> runtime_;
    testing::IoThread io_;  // last: stopped first, while everything it runs on still exists
};

// The fake's answer, handed to the command as the suspending picker would hand it.
class AwaitedPicker final : public SuspendingFolderPicker {
  public:
    explicit AwaitedPicker(platform::FolderPicker& picker) : picker_(picker) {}
    asio::awaitable<platform::PlatformResult<std::optional<std::filesystem::path>>> pick_folder(
        std::optional<std::string> title) override {
        co_return picker_.pick_folder(std::move(title));
    }

  private:
    platform::FolderPicker& picker_;
};

}  // namespace kestravon::setup
