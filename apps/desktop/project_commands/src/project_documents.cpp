/*
 * Loads the project record and passes it with the data root to project_docs, which does the
 * reading and saving; both commands turn its result into JSON or a code through answer().
 */
#include "kestravon/project_commands/project_documents.h"

#include <utility>

#include "kestravon/project_docs/project_docs.h"

namespace kestravon::project_commands {
namespace {

using command_result::CommandResult;

CommandResult answer(const project_docs::DocumentResult<project_docs::ProjectDocumentsView>& view) {
    if (!view) {
        return command_result::failure(view.error());
    }
    return project_docs::to_json(*view);
}

}  // namespace

CommandResult project_documents(const setup::SetupRuntime& runtime,
                                std::optional<std::string_view> workspace_id) {
    auto config = setup::load_configured_workspace(runtime, workspace_id);
    if (!config) {
        return command_result::failure(config.error());
    }
    return answer(project_docs::load_project_documents(*config, runtime.data_root()));
}

asio::awaitable<CommandResult> save_project_readme(setup::SetupRuntime& runtime,
                                                   std::optional<std::string> workspace_id,
                                                   std::string contents) {
    // The gate is taken before the record is loaded, so a configuration change cannot slip in
    // between the lookup and the write. As a local of the coroutine it is held until the refreshed
    // view has been turned into JSON.
    auto gate = runtime.try_sync_gate();
    if (!gate) {
        co_return command_result::failure(gate.error());
    }
    auto config = setup::load_configured_workspace(runtime, workspace_id);
    if (!config) {
        co_return command_result::failure(config.error());
    }
    co_return answer(project_docs::save_project_readme(*config, runtime.data_root(), contents));
}

}  // namespace kestravon::project_commands
