// The world of the cycle, loop and command tests: a temporary HOME with registered projects,
// fakehub playing GitHub's account API, a signed-in account in a fake keychain, a manual clock,
// an executor on its own thread, and one SyncContext over them whose mapped sync answers from a
// script (results, failures or a throw) and notes every call.
//
// The automatic loop never ends; the world's end stops the executor first and then wakes the
// loop's sleep, so that the loop's frame is dropped with the executor instead of running on.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "kestravon/data_root/data_root.h"
#include "kestravon/data_root/project_folder.h"
#include "kestravon/document_review/document_review.h"
#include "kestravon/github_account/keychain_store.h"
#include "kestravon/github_account/stored_credential.h"
#include "kestravon/store/project_registry.h"
#include "kestravon/sync/sync_context.h"
#include "kestravon/sync/sync_state.h"
#include "kestravon/testing/eventually.h"
#include "kestravon/testing/fake_keychain.h"
#include "kestravon/testing/fakehub.h"
#include "kestravon/testing/io_thread.h"
#include "kestravon/testing/sample_projects.h"
#include "kestravon/testing/scoped_env.h"
#include "kestravon/testing/support_dir.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::sync::testing {

using mapped_sync::MappedSyncError;
using mapped_sync::MappedSyncOutcome;
using mapped_sync::MappedSyncResult;

inline constexpr const char* kClientId = "Iv1.kestravon-sync-test";
inline constexpr const char* kAccessToken = "gho_syncCycleToken0123456789";
// 2027-01-15T08:00:00Z
inline const support::Clock::Unix::time_point kStart{std::chrono::seconds(1'800'000'000)};

inline std::string id_of(int n) {
    return kestravon::testing::sample_workspace_id(n);
}

inline MappedSyncError git_failure(dev_sync::DevelopmentSyncErrorKind kind) {
    return MappedSyncError::Git{dev_sync::DevelopmentSyncError(kind)};
}

inline MappedSyncResult result_of(MappedSyncOutcome outcome, std::string message = "同步完成",
                                  std::optional<std::string> commit = std::nullopt) {
    MappedSyncResult r;
    r.message = std::move(message);
    r.commit = std::move(commit);
    r.outcome = outcome;
    return r;
}

// The mapped sync's answers in order; with none left it answers "unchanged".
class ScriptedMappedSync {
  public:
    struct Throw {};
    using Answer = std::variant<MappedSyncResult, MappedSyncError, Throw>;
    struct Call {
        std::string workspace_id;
        AcceptOneSided accept;
        std::optional<SyncProgress> progress;  // what the interface saw while it ran
        std::string token;
    };

    void script(Answer answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    [[nodiscard]] std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    [[nodiscard]] std::size_t count() const { return calls().size(); }
    [[nodiscard]] std::vector<std::string> visited() const {
        std::vector<std::string> out;
        for (const Call& c : calls()) {
            out.push_back(c.workspace_id);
        }
        return out;
    }

    MappedSyncRunner runner(SyncEnablement& enablement) {
        return [this, &enablement](
                   const std::filesystem::path&, const store::WorkspaceConfig& config,
                   const support::SecretBuffer& token, const mapped_sync::MappedSyncSettings&,
                   AcceptOneSided accept) -> mapped_sync::MappedSyncResultOf<MappedSyncResult> {
            std::optional<SyncProgress> progress;
            if (auto state = enablement.snapshot.lock()) {
                progress = (*state)->progress;
            }
            Answer answer = result_of(MappedSyncOutcome::Unchanged, "没有新变化");
            {
                std::lock_guard lock(mutex_);
                calls_.push_back(
                    Call{config.workspace_id, accept, progress, std::string(token.view())});
                if (!answers_.empty()) {
                    answer = std::move(answers_.front());
                    answers_.pop_front();
                }
            }
            if (std::holds_alternative<Throw>(answer)) {
                throw std::runtime_error("the mapped sync failed unexpectedly");
            }
            if (auto* failure = std::get_if<MappedSyncError>(&answer)) {
                return std::unexpected(*failure);
            }
            return std::get<MappedSyncResult>(answer);
        };
    }

  private:
    mutable std::mutex mutex_;
    std::deque<Answer> answers_;
    std::vector<Call> calls_;
};

// The account fakehub answers for: the user "octo", whose one access token also opens Git.
inline nlohmann::json hub_account(const char* client_id, const char* token) {
    return {{"client_id", client_id},
            {"user", {{"login", "octo"}, {"avatar_url", "https://avatars.example/o"}}},
            {"access_tokens", {token}},
            {"refresh_tokens", nlohmann::json::array()},
            {"installations", nlohmann::json::array()}};
}

// A keychain holding the stored credential of "octo" with `token`.
inline std::shared_ptr<kestravon::testing::FakeKeychain> signed_in_keychain(const char* token) {
    auto keychain = std::make_shared<kestravon::testing::FakeKeychain>();
    github_account::StoredCredential credential;
    credential.login = "octo";
    credential.access_token = support::SecretBuffer(token);
    keychain->put(
        github_account::kCredentialService, github_account::kCredentialAccount,
        std::string(github_account::serialize_stored_credential(credential).value().view()));
    return keychain;
}

// A device's sync context over its keychain, with its own sync state and its preference file
// under `data_root`; the mapped sync is the real one.
inline std::shared_ptr<SyncContext> make_sync_context(
    const github_settings::GitHubSettings& settings,
    std::shared_ptr<github_account::KeychainBackend> keychain,
    const std::filesystem::path& data_root, asio::any_io_executor executor,
    std::shared_ptr<support::BlockingPool> pool, std::shared_ptr<support::ManualClock> clock) {
    auto context = std::make_shared<SyncContext>();
    context->enablement = std::make_shared<SyncEnablement>();
    context->setup =
        setup::SetupRuntime::create(
            settings, data_root, github_account::ConnectorRuntime{pool, clock},
            std::make_shared<github_account::PlatformGitHubCredentialStore>(std::move(keychain)))
            .value();
    context->preferences = std::make_shared<sync_preference::SyncPreferenceStore>(
        sync_preference::SyncPreferenceStore::for_data_root(data_root));
    context->executor = std::move(executor);
    context->blocking_pool = std::move(pool);
    context->clock = std::move(clock);
    return context;
}

// The settings of a world in which `hub` plays GitHub, its Git host included.
inline github_settings::GitHubSettings hub_settings(const kestravon::testing::FakeHub& hub,
                                                    const char* client_id) {
    github_settings::GitHubSettings s;
    s.web_base = hub.base();
    s.api_base = hub.base();
    s.git_remote_base = hub.base();
    s.oauth_client_id = client_id;
    return s;
}

// The real mapped sync of `context` against the Git host of `settings`, with the Git LFS shim
// and the fake review worker.
inline void sync_through_hub(SyncContext& context,
                             const github_settings::GitHubSettings& settings) {
    context.mapped_sync_settings.engine.github = settings;
    context.mapped_sync_settings.engine.programs.program_folder = kestravon::testing::shim_folder();
    context.mapped_sync_settings.review_worker = [](const std::filesystem::path& before,
                                                    const std::filesystem::path& after,
                                                    std::string_view path) {
        return document_review::extract_with_executable(kestravon::testing::fake_review_worker(),
                                                        before, after, path);
    };
}

// The failure of a file over the size limit in the mapping "files".
inline MappedSyncError too_large(std::string path) {
    MappedSyncError::FileTooLarge big;
    big.mapping_id = "files";
    big.relative_path = std::move(path);
    big.size = 600;
    big.location_label = "项目资料";
    return big;
}

class SyncWorld {
  public:
    SyncWorld() {
        hub_.emplace(dir_ / "hub");
        hub_->write_account(hub_account(kClientId, kAccessToken));
        context_ = make_sync_context(settings(), keychain_, data_root(),
                                     io_.context().get_executor(), pool_, clock_);
        context_->mapped_sync = script_.runner(*context_->enablement);
    }
    ~SyncWorld() {
        io_.context().stop();
        clock_->advance(std::chrono::hours(1));
    }
    SyncWorld(const SyncWorld&) = delete;
    SyncWorld& operator=(const SyncWorld&) = delete;

    [[nodiscard]] github_settings::GitHubSettings settings() const {
        github_settings::GitHubSettings s;
        s.web_base = hub_->base();
        s.api_base = hub_->base();
        s.oauth_client_id = kClientId;
        return s;
    }
    [[nodiscard]] std::filesystem::path home() const { return dir_ / "home"; }
    [[nodiscard]] std::filesystem::path data_root() const {
        return data_root::data_root_for_home(home().string());
    }
    [[nodiscard]] store::ProjectRegistryStore registry() const {
        return store::ProjectRegistryStore(data_root(), settings());
    }
    [[nodiscard]] std::filesystem::path journal(int n) const {
        return data_root::ProjectFolder(data_root(), id_of(n)).path() / "activity.json";
    }

    // Project n with one existing mapped folder of its own.
    void add_project(int n, store::MakeActive active = store::MakeActive::No) {
        store::WorkspaceConfig c = kestravon::testing::sample_project(n);
        c.local_root = home() / ("folder-" + std::to_string(n));
        c.mappings = {kestravon::testing::mapping("files", store::WorkspaceMappingKind::SharedFiles,
                                                  c.local_root)};
        std::filesystem::create_directories(c.local_root);
        save(c, active);
    }
    void add_remote_only(int n, store::MakeActive active = store::MakeActive::No) {
        auto c = store::WorkspaceConfig::new_remote_only(
                     "octo", 7, 500 + n, "acme/remote" + std::to_string(n), data_root())
                     .value();
        c.workspace_id = id_of(n);
        c.local_root = data_root::ProjectFolder(data_root(), c.workspace_id).repo();
        save(c, active);
    }
    void save(const store::WorkspaceConfig& c, store::MakeActive active) const {
        if (!registry().save_workspace(c, active)) {
            throw std::runtime_error("cannot save the project");
        }
    }

    [[nodiscard]] std::optional<ProjectSyncSnapshot> entry(int n) {
        auto state = context_->enablement->snapshot.lock();
        auto& projects = (*state)->projects;
        auto it = projects.find(id_of(n));
        return it == projects.end() ? std::nullopt : std::optional(it->second);
    }
    void set_entry(int n, ProjectSyncSnapshot snapshot) {
        auto state = context_->enablement->snapshot.lock();
        (*state)->projects[id_of(n)] = std::move(snapshot);
    }
    [[nodiscard]] std::optional<SyncProgress> progress() {
        return (*context_->enablement->snapshot.lock())->progress;
    }
    [[nodiscard]] std::vector<ActivityView> feed() {
        return (*context_->enablement->snapshot.lock())->activities;
    }
    // Waits until `n` tasks sleep on the clock.
    [[nodiscard]] bool sleeping(std::size_t n = 1) const {
        return kestravon::testing::eventually([&] { return clock_->sleepers() == n; });
    }

  protected:
    kestravon::testing::TempDir dir_;
    kestravon::testing::ScopedEnv home_env_{"HOME", (dir_ / "home").string()};
    std::optional<kestravon::testing::FakeHub> hub_;
    std::shared_ptr<kestravon::testing::FakeKeychain> keychain_ =
        testing::signed_in_keychain(kAccessToken);
    std::shared_ptr<support::BlockingPool> pool_ = std::make_shared<support::BlockingPool>(2);
    std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>(kStart);
    ScriptedMappedSync script_;
    std::shared_ptr<SyncContext> context_;
    kestravon::testing::IoThread io_;  // last: stopped first, while everything it runs on exists
};

}  // namespace kestravon::sync::testing
