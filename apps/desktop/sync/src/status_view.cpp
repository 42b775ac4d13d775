/*
 * Takes a picture of the shared snapshot for the status answer and turns it into JSON.
 * status_from_runtime gathers the view under the snapshot's lock and releases it on return, so the
 * JSON is built without holding up a running sync. Optional values become null instead of missing
 * keys, which lets a reader rely on the same set of keys in each object.
 */
#include "kestravon/sync/status_view.h"

#include <utility>

namespace kestravon::sync {

namespace {

support::json::Value to_json(const SyncIssueView& issue) {
    support::json::Value out = support::json::Value::object();
    out["code"] = issue.code;
    out["mappingId"] = support::json::value_or_null(issue.mapping_id);
    out["location"] = issue.location;
    out["path"] = issue.path;
    out["bytes"] = issue.bytes;
    out["canReveal"] = issue.can_reveal;
    return out;
}

support::json::Value to_json(const WorkspaceView& workspace) {
    support::json::Value out = support::json::Value::object();
    out["id"] = workspace.id;
    out["state"] = state_word(workspace.state);
    out["errorCode"] = support::json::value_or_null(workspace.error_code);
    out["issue"] = workspace.issue ? to_json(*workspace.issue) : support::json::Value(nullptr);
    return out;
}

support::json::Value to_json(const SyncProgress& progress) {
    support::json::Value out = support::json::Value::object();
    out["workspaceId"] = progress.workspace_id;
    out["stage"] = stage_word(progress.stage);
    out["label"] = label_text(progress.label);
    return out;
}

// The code and can_reveal are worked out here, while the lock is still held, so the view needs no
// access to the snapshot's issue later.
SyncIssueView view_of(const SyncIssueSnapshot& issue) {
    return SyncIssueView{
        std::string(issue.code()), issue.mapping_id, issue.location, issue.path, issue.bytes,
        issue.can_reveal()};
}

}  // namespace

// With no projects, "workspaces" is an empty array, not null.
support::json::Value to_json(const StatusView& view) {
    support::json::Value workspaces = support::json::Value::array();
    for (const WorkspaceView& workspace : view.workspaces) {
        workspaces.push_back(to_json(workspace));
    }
    support::json::Value out = support::json::Value::object();
    out["workspaces"] = std::move(workspaces);
    out["errorCode"] = support::json::value_or_null(view.error_code);
    out["progress"] = view.progress ? to_json(*view.progress) : support::json::Value(nullptr);
    return out;
}

std::expected<StatusView, SyncStateError> status_from_runtime(SyncEnablement& enablement) {
    auto state = enablement.snapshot.lock();
    if (!state) {
        return std::unexpected(SyncStateError::Unavailable);
    }
    const SyncSnapshot& snapshot = **state;
    StatusView view;
    view.workspaces.reserve(snapshot.projects.size());
    for (const auto& [id, project] : snapshot.projects) {
        WorkspaceView workspace{id, project.state, project.code, std::nullopt};
        if (project.issue) {
            workspace.issue = view_of(*project.issue);
        }
        // The overall code is that of the first project with one, in the order of the projects
        // map: codes of none, A and B give A. B still shows in its own workspace.
        if (!view.error_code && project.code) {
            view.error_code = project.code;
        }
        view.workspaces.push_back(std::move(workspace));
    }
    view.progress = snapshot.progress;
    return view;
}

}  // namespace kestravon::sync
