/*
 * Answers the GitHub connection commands by calling the runtime's matching operation and turning
 * its result into a command answer. Polling, resuming and retrying the credential storage go
 * through one helper, which records a finished connection before the answer is sent. Recording
 * first puts the account and its repositories into the shared selection, then, under the sync
 * gate, updates the login kept in the project records that the new account can reach. A failure
 * while recording replaces the connected answer with its error.
 */
#include "kestravon/setup/connection.h"
#include "kestravon/support/try.h"

#include <utility>

namespace kestravon::setup {
namespace {

using command_result::CommandResult;
using github_account::DeviceFlowPoll;

asio::awaitable<CommandResult> remembered(SetupRuntime& runtime,
                                          SetupResult<DeviceFlowPoll> answer) {
    if (!answer) {
        co_return command_result::failure(answer.error());
    }
    // Recording comes before the answer is built, so the caller hears "connected" after the
    // selection and project records are up to date.
    if (auto kept = co_await remember_connected_selection(runtime, *answer); !kept) {
        co_return command_result::failure(kept.error());
    }
    co_return github_account::to_json(*answer);
}

}  // namespace

asio::awaitable<SetupResult<void>> remember_connected_selection(SetupRuntime& runtime,
                                                                const DeviceFlowPoll& answer) {
    const DeviceFlowPoll::Connected* connected = answer.connected_answer();
    // An answer that is not a finished connection leaves selection and projects untouched and
    // counts as success.
    if (connected == nullptr) {
        co_return SetupResult<void>{};
    }
    {
        // The inner block ends the selection lock before the wait for the sync gate below, so the
        // lock is never held across a suspension.
        auto selection = runtime.selection().lock();
        if (!selection) {
            co_return std::unexpected(SetupError::Kind::Unavailable);
        }
        (*selection)->account = connected->account;
        (*selection)->repositories = connected->repositories;
    }
    KESTRAVON_CO_TRY(registry, runtime.registry_store());

    // The gate stays held until the return, covering both the reading of the list and the saves
    // made from it.
    auto gate = co_await runtime.wait_sync_gate();
    auto projects = registry->list_workspaces();
    if (!projects) {
        co_return std::unexpected(project_registry_error(projects.error()));
    }
    // Tested after the list was read, so an unreadable project list is reported even when the
    // account has no repositories.
    if (connected->repositories.empty()) {
        co_return SetupResult<void>{};
    }
    const std::string& login = connected->account.login;
    for (store::WorkspaceConfig& project : *projects) {
        bool listed = false;
        for (const github_account::GitHubRepository& repository : connected->repositories) {
            // Identifier, installation and full name must agree: a repository with the same id but
            // a new installation does not pass the project to this login.
            if (repository.id == project.repository_id &&
                repository.installation_id == project.installation_id &&
                repository.full_name == project.repository_full_name) {
                listed = true;
                break;
            }
        }
        if (!listed || project.github_login == login) {
            continue;
        }
        project.github_login = login;
        if (!project.validate(runtime.settings())) {
            co_return std::unexpected(SetupError::Kind::Unavailable);
        }
        // Updating a login must not switch projects, so the active one stays as it is. Records
        // saved before a failure keep their new login.
        if (auto saved = registry->save_workspace(project, store::MakeActive::No); !saved) {
            co_return std::unexpected(project_registry_error(saved.error()));
        }
    }
    co_return SetupResult<void>{};
}

asio::awaitable<CommandResult> begin_github_connection(SetupRuntime& runtime) {
    auto prompt = co_await runtime.begin_github_connection();
    if (!prompt) {
        co_return command_result::failure(prompt.error());
    }
    co_return github_account::to_json(*prompt);
}

asio::awaitable<CommandResult> poll_github_connection(SetupRuntime& runtime) {
    auto answer = co_await runtime.poll_github_connection();
    co_return co_await remembered(runtime, std::move(answer));
}

asio::awaitable<CommandResult> resume_github_connection(SetupRuntime& runtime) {
    auto answer = co_await runtime.resume_github_connection();
    co_return co_await remembered(runtime, std::move(answer));
}

asio::awaitable<CommandResult> retry_github_credential_storage(SetupRuntime& runtime) {
    auto answer = co_await runtime.retry_github_credential_storage();
    co_return co_await remembered(runtime, std::move(answer));
}

asio::awaitable<CommandResult> cancel_github_connection(SetupRuntime& runtime) {
    co_await runtime.cancel_github_connection();
    co_return support::json::Value();
}

asio::awaitable<CommandResult> disconnect_github_account(SetupRuntime& runtime) {
    auto done = co_await runtime.disconnect_github_account();
    if (!done) {
        co_return command_result::failure(done.error());
    }
    co_return support::json::Value();
}

}  // namespace kestravon::setup
