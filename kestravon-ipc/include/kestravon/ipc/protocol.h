// The daemon's wire messages and their exact JSON forms.
//
// Two channels carry them. The loopback TCP channel sends one RpcRequest per connection and
// answers one RpcResponse; the owner-only Unix socket sends a bare Operation and answers a bare
// ResponseBody or the literal null. Readers are strict: exactly one JSON value (only spaces,
// tabs, line feeds and carriage returns may follow it), at most 127 levels of nesting, no
// repeated key, no key the message does not define, integers only where integers belong and
// within their width. A refused message is refused whole; its description is for diagnostics
// and never reaches a peer. Writers emit compact JSON with keys in declaration order and write
// every key, an absent value as null.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestravon/domain/path.h"

namespace kestravon::ipc {

inline constexpr std::uint16_t kProtocolVersion = 1;
inline constexpr std::size_t kMaxNestingDepth = 127;
// The "workspace_id" of a sync_now: 1 to 64 printable ASCII characters (a project's UUID text
// has 36).
inline constexpr std::size_t kMaxWorkspaceIdBytes = 64;

struct StatusOperation {
    std::optional<std::string> workspace_id;
    friend bool operator==(const StatusOperation&, const StatusOperation&) = default;
};
struct SyncNowOperation {
    std::string workspace_id;
    friend bool operator==(const SyncNowOperation&, const SyncNowOperation&) = default;
};
struct RestoreOperation {
    std::string commit;
    domain::RelativePath path;
    friend bool operator==(const RestoreOperation&, const RestoreOperation&) = default;
};
struct ActivityOperation {
    std::uint16_t limit = 0;
    friend bool operator==(const ActivityOperation&, const ActivityOperation&) = default;
};

using Operation =
    std::variant<StatusOperation, SyncNowOperation, RestoreOperation, ActivityOperation>;

struct RpcRequest {
    std::uint16_t version = 0;
    std::optional<std::string> token;
    Operation operation;
};

struct WorkspaceStatus {
    std::string workspace_id;
    std::uint32_t recoverable_jobs = 0;
    friend bool operator==(const WorkspaceStatus&, const WorkspaceStatus&) = default;
};

struct DaemonStatus {
    std::vector<WorkspaceStatus> workspaces;
    std::string daemon_version;
    friend bool operator==(const DaemonStatus&, const DaemonStatus&) = default;
};

struct ActivityItem {
    std::string id;
    std::string kind;
    std::optional<std::string> workspace_id;
    friend bool operator==(const ActivityItem&, const ActivityItem&) = default;
};

struct StatusBody {
    DaemonStatus status;
};
struct SyncStartedBody {
    std::string job_id;
};
struct RestoredBody {
    std::string activity_id;
};
struct ActivityBody {
    std::vector<ActivityItem> items;
};

using ResponseBody = std::variant<StatusBody, SyncStartedBody, RestoredBody, ActivityBody>;

struct RpcError {
    std::string code;
};

struct RpcResponse {
    std::uint16_t status = 200;
    std::optional<ResponseBody> body;
    std::optional<RpcError> error;

    [[nodiscard]] static RpcResponse ok(ResponseBody body);
    [[nodiscard]] static RpcResponse error_reply(std::uint16_t status, std::string code);
};

struct ReadError {
    std::string message;
};

// A writer fails only when a text it must write is not valid UTF-8, which no value the daemon
// builds from parsed requests or validated journal rows can be.
struct WriteError {
    std::string message;
};

// One TCP request line (the line feed, and a carriage return before it, count as trailing
// white space).
[[nodiscard]] std::expected<RpcRequest, ReadError> read_request(std::string_view bytes);

// Everything a broker client sent before closing its sending direction.
[[nodiscard]] std::expected<Operation, ReadError> read_operation(std::string_view bytes);

[[nodiscard]] std::expected<std::string, WriteError> write_response(const RpcResponse& response);
[[nodiscard]] std::expected<std::string, WriteError> write_body(const ResponseBody& body);

}  // namespace kestravon::ipc
