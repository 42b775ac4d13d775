// The status view the interface polls: every project the sync state knows, the first failure
// code among them and the running cycle's progress.
//
// status_from_runtime copies what it needs under the state's lock; the JSON is written from the
// copy. The JSON form is one compact object whose keys are always all written, in the order of
// the fields below, with null for an absent value; a file issue's local path is never part of it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kestravon/support/json.h"
#include "kestravon/sync/sync_state.h"

namespace kestravon::sync {

struct SyncIssueView {
    std::string code;
    std::optional<std::string> mapping_id;
    std::string location;
    std::string path;
    std::uint64_t bytes = 0;
    bool can_reveal = false;
    std::optional<std::uint64_t> files;  // for "sync_too_many_files": how many there are

    friend bool operator==(const SyncIssueView&, const SyncIssueView&) = default;
};

struct WorkspaceView {
    std::string id;
    SyncState state = SyncState::Verified;
    std::optional<std::string> error_code;
    std::optional<SyncIssueView> issue;
    // What GitHub said when it refused the project's push, while the code is that refusal's.
    std::optional<std::string> refusal;

    friend bool operator==(const WorkspaceView&, const WorkspaceView&) = default;
};

struct StatusView {
    std::vector<WorkspaceView> workspaces;  // in the byte order of the identifiers
    std::optional<std::string> error_code;  // the first project's code that is set
    std::optional<SyncProgress> progress;

    friend bool operator==(const StatusView&, const StatusView&) = default;
};

// {"workspaces":[{"id","state","errorCode","issue":{"code","mappingId","location","path",
// "bytes","canReveal"},"refusal"}],"errorCode","progress":{"workspaceId","stage","label"}}
[[nodiscard]] support::json::Value to_json(const StatusView& view);

[[nodiscard]] std::expected<StatusView, SyncStateError> status_from_runtime(
    SyncEnablement& enablement);

}  // namespace kestravon::sync
