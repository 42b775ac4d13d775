// The command surface as start-up builds it, signed in, over one remote-only project whose
// repository on fakehub holds the given files: for the tests and the benchmark that call
// cloud_file and setup_status through the dispatcher side by side. The credential sits in a
// fake keychain, the data root under `home` (which the caller makes HOME). Whoever includes
// this links the commands module, kestravon_store and kestravon_github_account; it needs no
// test framework. A surface that cannot be set up throws std::runtime_error.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "kestravon/commands/command_dispatcher.h"
#include "kestravon/data_root/data_root.h"
#include "kestravon/github_account/keychain_store.h"
#include "kestravon/github_account/stored_credential.h"
#include "kestravon/runtime/main_loop.h"
#include "kestravon/store/project_registry.h"
#include "kestravon/support/process.h"
#include "kestravon/testing/command_surface.h"
#include "kestravon/testing/fake_keychain.h"
#include "kestravon/testing/fakehub.h"
#include "kestravon/testing/git_environment.h"

namespace kestravon::testing {

class CloudProjectSurface {
  public:
    static constexpr const char* kRepository = "octo/notes";

    // `parts` without a main thread get a queued main loop nobody serves: the commands called
    // here all run as tasks.
    CloudProjectSurface(const std::filesystem::path& home, const std::filesystem::path& scratch,
                        const std::map<std::string, std::string>& files,
                        runtime::ApplicationParts parts)
        : hub_(scratch / "hub") {
        hub_.write_account(
            {{"client_id", kClientId},
             {"user", {{"login", "octo"}, {"avatar_url", "https://avatars.example/o"}}},
             {"access_tokens", {kToken}},
             {"refresh_tokens", nlohmann::json::array()},
             {"installations",
              {{{"id", 7},
                {"repositories",
                 {{{"id", 11}, {"full_name", kRepository}, {"private", true}}}}}}}});
        hub_.create_repository(kRepository);
        revision_ = push(scratch / "work", files);

        const std::filesystem::path data_root = data_root::data_root_for_home(home.string());
        github_settings::GitHubSettings github;
        github.web_base = hub_.base();
        github.api_base = hub_.base();
        github.git_remote_base = hub_.base();
        github.oauth_client_id = kClientId;
        auto project =
            store::WorkspaceConfig::new_remote_only("octo", 7, 11, kRepository, data_root);
        if (!project || !store::ProjectRegistryStore(data_root, github)
                             .save_workspace(*project, store::MakeActive::Yes)) {
            throw std::runtime_error("cannot register the project");
        }
        github_account::StoredCredential credential;
        credential.login = "octo";
        credential.access_token = support::SecretBuffer(kToken);
        keychain_->put(
            github_account::kCredentialService, github_account::kCredentialAccount,
            std::string(github_account::serialize_stored_credential(credential).value().view()));

        if (!parts.main_thread) {
            parts.main_thread = std::make_shared<runtime::QueuedMainLoop>();
        }
        context_ = command_context(
            std::move(parts), github,
            std::make_shared<github_account::PlatformGitHubCredentialStore>(keychain_), data_root);
        if (!context_) {
            throw std::runtime_error("cannot build the command surface");
        }
        dispatcher_ = commands::command_dispatcher(*context_);
    }

    // The commit that holds the files.
    [[nodiscard]] const std::string& revision() const { return revision_; }

    // Dispatches one call; its answer arrives through the future.
    std::future<bridge::BridgeAnswer> call(std::string name,
                                           nlohmann::json args = nlohmann::json::object()) {
        auto answered = std::make_shared<std::promise<bridge::BridgeAnswer>>();
        std::future<bridge::BridgeAnswer> answer = answered->get_future();
        if (!dispatcher_(bridge::CommandCall{std::move(name), std::move(args),
                                             bridge::Answer([answered](bridge::BridgeAnswer a) {
                                                 answered->set_value(std::move(a));
                                             })})) {
            throw std::runtime_error("the call was not handled");
        }
        return answer;
    }
    std::future<bridge::BridgeAnswer> cloud_file(const std::string& path) {
        return call("cloud_file", {{"path", path}, {"revision", revision_}});
    }

  private:
    static constexpr const char* kClientId = "Iv1.kestravon-previews";
    static constexpr const char* kToken = "gho_cloudProjectSurface0";

    // Commits the files in a new work tree and pushes them to main; returns the commit.
    [[nodiscard]] std::string push(const std::filesystem::path& work,
                                   const std::map<std::string, std::string>& files) const {
        std::filesystem::create_directories(work);
        for (const auto& [path, bytes] : files) {
            std::filesystem::create_directories((work / path).parent_path());
            std::ofstream(work / path, std::ios::binary) << bytes;
        }
        const std::string url = "http://x-access-token:" + std::string(kToken) +
                                "@127.0.0.1:" + std::to_string(hub_.port()) + "/" + kRepository;
        const std::string script =
            "git init -q -b main . && git add -A && git commit -qm files &&"
            " git push -q " +
            url + " HEAD:main && git rev-parse HEAD";
        support::process::SpawnOptions o;
        o.program = "/bin/sh";
        o.arguments = {"-c", script};
        o.environment = plain_git_environment();
        o.working_directory = work;
        support::process::CaptureOptions capture;
        capture.stdout_cap = 4096;
        capture.stderr_cap = 4096;
        capture.time_limit = std::chrono::seconds(120);
        // The readers may see the end of the streams a little after git has ended.
        capture.output_grace = std::chrono::seconds(10);
        auto run = support::process::run_captured(std::move(o), capture);
        if (!run) {
            throw std::runtime_error("cannot run git to push the files");
        }
        if (!run->status.success() || run->stdout_bytes.size() < 40) {
            throw std::runtime_error("cannot push the files: " + run->stderr_bytes);
        }
        return run->stdout_bytes.substr(0, 40);
    }

    FakeHub hub_;
    std::shared_ptr<FakeKeychain> keychain_ = std::make_shared<FakeKeychain>();
    std::string revision_;
    std::optional<commands::CommandContext> context_;
    bridge::CommandDispatcher dispatcher_;
};

}  // namespace kestravon::testing
