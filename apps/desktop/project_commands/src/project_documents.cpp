#include "kestravon/project_commands/project_documents.h"

#include <utility>

#include "kestravon/data_root/data_root.h"
#include "kestravon/project_docs/project_docs.h"

namespace kestravon::project_commands {
namespace {

using command_result::CommandResult;

constexpr std::string_view kDocumentsUnavailable = "project_document_unavailable";

CommandResult answer(const project_docs::DocumentResult<project_docs::ProjectDocumentsView>& view) {
    if (!view) {
        return command_result::failure(project_docs::code(view.error()));
    }
    return project_docs::to_json(*view);
}

}  // namespace

CommandResult project_documents(const setup::SetupRuntime& runtime,
                                std::optional<std::string_view> workspace_id) {
    auto data_root = data_root::platform_data_root();
    if (!data_root) {
        return command_result::failure(kDocumentsUnavailable);
    }
    auto config = setup::load_configured_workspace(runtime, workspace_id);
    if (!config) {
        return command_result::failure(config.error().code());
    }
    return answer(project_docs::load_project_documents(*config, *data_root));
}

asio::awaitable<CommandResult> save_project_readme(setup::SetupRuntime& runtime,
                                                   std::optional<std::string> workspace_id,
                                                   std::string contents) {
    auto gate = runtime.try_sync_gate();
    if (!gate) {
        co_return command_result::failure(gate.error().code());
    }
    auto data_root = data_root::platform_data_root();
    if (!data_root) {
        co_return command_result::failure(kDocumentsUnavailable);
    }
    auto config = setup::load_configured_workspace(runtime, workspace_id);
    if (!config) {
        co_return command_result::failure(config.error().code());
    }
    co_return answer(project_docs::save_project_readme(*config, *data_root, contents));
}

}  // namespace kestravon::project_commands
