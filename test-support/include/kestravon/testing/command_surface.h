// The application as start-up leaves it for the command surface: SyncEnablement,
// SyncPreferenceStore over the current HOME's data root and a SetupRuntime over `store`,
// registered in that order. For the programs and tests that drive the commands without the
// window; they link the runtime, setup, sync and sync-preference modules.
#pragma once

#include <memory>

#include "kestravon/data_root/data_root.h"
#include "kestravon/github_account/credential_store.h"
#include "kestravon/github_settings/github_settings.h"
#include "kestravon/runtime/application.h"
#include "kestravon/setup/setup_runtime.h"
#include "kestravon/sync/sync_state.h"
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

// Null when the data root or the runtime cannot be made.
inline std::shared_ptr<runtime::Application> application_with_shared_state(
    runtime::ApplicationParts parts, github_settings::GitHubSettings github,
    std::shared_ptr<github_account::GitHubCredentialStore> store) {
    auto app = runtime::Application::create(std::move(parts));
    auto setup = setup::SetupRuntime::create(
        std::move(github), github_account::ConnectorRuntime{app->blocking_pool(), app->clock()},
        std::move(store));
    const auto root = data_root::platform_data_root();
    if (!setup || !root || !app->manage(std::make_shared<sync::SyncEnablement>()) ||
        !app->manage(std::make_shared<sync_preference::SyncPreferenceStore>(
            sync_preference::SyncPreferenceStore::for_data_root(*root))) ||
        !app->manage(std::shared_ptr<setup::SetupRuntime>(std::move(*setup)))) {
        return nullptr;
    }
    return app;
}

}  // namespace kestravon::testing
