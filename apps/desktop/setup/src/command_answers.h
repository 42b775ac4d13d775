// What the configuration commands of this folder share at their end: the fresh setup status
// view as the answer, built while the caller still holds the sync gate; the answer of a
// SetupError; the groups of the codes the bodies answer by themselves.
#pragma once

#include "kestravon/command_result/command_result.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/setup/command_codes.h"
#include "kestravon/setup/setup_status.h"
#include "kestravon/store/workspace_config.h"

namespace kestravon::setup::detail {

[[nodiscard]] inline command_result::CommandResult status_answer(SetupRuntime& runtime) {
    auto view = setup_status_for_runtime(runtime);
    if (!view) {
        return command_result::failure(view.error());
    }
    return view->to_json();
}

[[nodiscard]] inline command_result::CommandResult failure(const SetupError& error) {
    return command_result::failure(error);
}

// {"path", "empty"}; a path that is not UTF-8 is shown with U+FFFD.
[[nodiscard]] inline support::json::Value candidate_json(const store::FolderCandidate& candidate) {
    support::json::Value value = support::json::Value::object();
    value["path"] = domain::utf8::to_lossy(candidate.path.native());
    value["empty"] = candidate.empty;
    return value;
}

[[nodiscard]] inline std::optional<std::string_view> id_view(const std::optional<std::string>& id) {
    return id ? std::optional<std::string_view>(*id) : std::nullopt;
}

}  // namespace kestravon::setup::detail
