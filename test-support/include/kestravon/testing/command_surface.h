// The command surface as start-up builds it, for the programs and tests that drive the commands
// without the window: the application, and its sync context over a SetupRuntime over `store`
// and the preference store, both under `data_root`. They link the commands module.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "kestravon/commands/command_context.h"
#include "kestravon/github_account/credential_store.h"
#include "kestravon/github_settings/github_settings.h"
#include "kestravon/runtime/application.h"
#include "kestravon/setup/setup_runtime.h"
#include "kestravon/sync_preference/sync_preference.h"

namespace kestravon::testing {

// GitHub's addresses on a loopback port where nothing listens: nothing asked reaches a network.
inline github_settings::GitHubSettings unreachable_github() {
    github_settings::GitHubSettings github;
    github.web_base = "http://127.0.0.1:9/";
    github.api_base = "http://127.0.0.1:9/";
    github.oauth_client_id = "Iv1.kestravon-test";
    return github;
}

// The sync context of `app` over a new SetupRuntime; nothing when the runtime cannot be made.
inline std::shared_ptr<sync::SyncContext> sync_context_over(
    runtime::Application& app, github_settings::GitHubSettings github,
    std::shared_ptr<github_account::GitHubCredentialStore> store,
    const std::filesystem::path& data_root) {
    auto setup = setup::SetupRuntime::create(
        std::move(github), data_root,
        github_account::ConnectorRuntime{app.blocking_pool(), app.clock()}, std::move(store));
    if (!setup) {
        return nullptr;
    }
    return commands::make_sync_context(
        app, std::shared_ptr<setup::SetupRuntime>(std::move(*setup)),
        sync_preference::SyncPreferenceStore::for_data_root(data_root), {});
}

// The application and its command context; nothing when the runtime cannot be made.
inline std::optional<commands::CommandContext> command_context(
    runtime::ApplicationParts parts, github_settings::GitHubSettings github,
    std::shared_ptr<github_account::GitHubCredentialStore> store,
    const std::filesystem::path& data_root) {
    auto app = runtime::Application::create(std::move(parts));
    auto sync = sync_context_over(*app, std::move(github), std::move(store), data_root);
    if (!sync) {
        return std::nullopt;
    }
    return commands::CommandContext{std::move(app), std::move(sync), nullptr};
}

}  // namespace kestravon::testing
