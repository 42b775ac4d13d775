/*
 * Builds one JSON answer out of a project lookup, an access token and a GitHub browser, for the
 * repository tree or for a single file. Both coroutines go through the same chain, and the first
 * step that fails ends the call with its own error. The two helpers bring lookup errors to
 * CommandError, so the coroutines can pass them straight on; token and fetch errors are converted
 * in place. A fetched view stays in the coroutine's frame while json_answer serialises it.
 */
#include "kestravon/project_commands/cloud_browsing.h"

#include <utility>

#include "kestravon/github_cloud/browser.h"
#include "kestravon/support/blocking_pool.h"
#include "kestravon/support/try.h"

namespace kestravon::project_commands {
namespace {

using command_result::CommandResult;

// failure() yields a whole CommandResult; only its error is taken out, because the value type here
// is a workspace record and not JSON.
std::expected<store::WorkspaceConfig, command_result::CommandError> project_of(
    setup::SetupRuntime& runtime, const std::optional<std::string>& workspace_id) {
    auto config = setup::load_configured_workspace(runtime, workspace_id);
    if (!config) {
        return std::unexpected(command_result::failure(config.error()).error());
    }
    return std::move(*config);
}

std::expected<github_cloud::GitHubCloudBrowser, command_result::CommandError> browser_for(
    setup::SetupRuntime& runtime) {
    auto browser = github_cloud::GitHubCloudBrowser::github(runtime.settings(),
                                                            runtime.connector().runtime().pool);
    if (!browser) {
        return std::unexpected(command_result::failure(browser.error()).error());
    }
    return std::move(*browser);
}

// The answer holds the whole listing or preview: it is built on the blocking pool, beside the
// reading and decoding that made the view.
template <typename View>
asio::awaitable<CommandResult> json_answer(setup::SetupRuntime& runtime, const View& view) {
    // The view is captured by reference, not copied, so it must outlive the pool job. It does as
    // long as callers await json_answer directly: their frame, which owns the view, stays
    // suspended until the JSON is built.
    auto build = [&view] { return github_cloud::to_json(view); };
    co_return co_await support::run_blocking(*runtime.connector().runtime().pool, build);
}

}  // namespace

// The two commands share their first three steps written out: g++ 12 reports the frame of a
// coroutine that holds all four steps as released by a mismatched deallocation.
asio::awaitable<CommandResult> cloud_tree(setup::SetupRuntime& runtime,
                                          std::optional<std::string> workspace_id) {
    KESTRAVON_CO_TRY(config, project_of(runtime, workspace_id));
    auto token = co_await runtime.access_token();
    if (!token) {
        co_return command_result::failure(token.error());
    }
    KESTRAVON_CO_TRY(browser, browser_for(runtime));
    auto tree = co_await browser->list_tree(config->repository_full_name, *token);
    if (!tree) {
        co_return command_result::failure(tree.error());
    }
    co_return co_await json_answer(runtime, *tree);
}

asio::awaitable<CommandResult> cloud_file(setup::SetupRuntime& runtime,
                                          std::optional<std::string> workspace_id, std::string path,
                                          std::string revision) {
    KESTRAVON_CO_TRY(config, project_of(runtime, workspace_id));
    auto token = co_await runtime.access_token();
    if (!token) {
        co_return command_result::failure(token.error());
    }
    KESTRAVON_CO_TRY(browser, browser_for(runtime));
    // The parameters are taken by value because this frame has to own them across the token await
    // above. Nothing reads path or revision afterwards, so both are moved.
    auto file = co_await browser->file(*token, config->repository_full_name, std::move(path),
                                       std::move(revision));
    if (!file) {
        co_return command_result::failure(file.error());
    }
    co_return co_await json_answer(runtime, *file);
}

}  // namespace kestravon::project_commands
