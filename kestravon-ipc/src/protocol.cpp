/*
 * Turns untrusted bytes into typed requests and typed replies into compact JSON. Both readers scan
 * the nesting depth, parse strictly and then share one operation reader; the TCP reader first
 * checks the envelope around the operation. Each step returns either its value or a ReadError, and
 * the first refusal ends the read, so no half-read message gets out. Both writers build the body
 * through the same function and serialise at a single point, where a text that is not UTF-8
 * becomes a WriteError.
 */
#include "kestravon/ipc/protocol.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "kestravon/support/json.h"
#include "kestravon/support/try.h"

namespace kestravon::ipc {
namespace {

using support::json::Value;

std::unexpected<ReadError> refuse(std::string message) {
    return std::unexpected(ReadError{std::move(message)});
}

// The stock parser nests as deep as the input asks; refusing deep input before parsing keeps a
// hostile line from building a deep tree at all.
bool nesting_within_limit(std::string_view text) {
    // Counts the brackets open at each point, not the total: "[[],[]]" reaches 2. Brackets inside
    // strings are text and must not count, hence the two string flags.
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            // A backslash shields exactly one character. In "\\" the first backslash sets the flag
            // and the second clears it, so the quote after them does close the string.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The outermost bracket is level 1, so 127 open brackets pass and the 128th is
            // refused.
            if (++depth > kMaxNestingDepth) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            // A stray closing bracket must not wrap the unsigned depth to a huge value. Such text
            // passes this scan and is left for the parser to refuse.
            if (depth > 0) {
                --depth;
            }
        }
    }
    return true;
}

// Only the four white-space characters of JSON may stand around the value; the parser itself
// would accept nothing else either, but the rule is stated here so it does not depend on it.
std::expected<Value, ReadError> parse_document(std::string_view bytes) {
    if (!nesting_within_limit(bytes)) {
        return refuse("nesting deeper than 127 levels");
    }
    auto value = support::json::parse_strict(bytes);
    if (!value) {
        return refuse(value.error().message);
    }
    return std::move(*value);
}

std::optional<std::uint16_t> as_u16(const Value& value) {
    auto n = support::json::as_u64(value);
    // The range test must come before the cast, which would silently turn 65536 into 0.
    if (!n || *n > std::numeric_limits<std::uint16_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*n);
}

// Only an absent key is reported as missing; any other failure to read the member is reported as a
// wrong type.
std::expected<std::string, ReadError> required_text(const Value& object, std::string_view key) {
    auto text = support::json::read_member<std::string>(object, key);
    if (!text) {
        return refuse(text.error() == support::json::MemberError::Missing
                          ? std::string("missing \"") + std::string(key) + "\""
                          : std::string("\"") + std::string(key) + "\" must be a string");
    }
    return std::move(*text);
}

// An absent key and an explicit null both give nullopt, so callers cannot tell them apart. Only a
// value of another type is refused.
std::expected<std::optional<std::string>, ReadError> optional_text(const Value& object,
                                                                   std::string_view key) {
    auto text = support::json::read_optional_member<std::string>(object, key);
    if (!text) {
        return refuse(std::string("\"") + std::string(key) + "\" must be a string or null");
    }
    return std::move(*text);
}

// A project's identifier is a UUID text; the journal keeps what a sync_now names, so a text that
// cannot be one (empty, long, with control characters or beyond ASCII) is refused.
bool is_workspace_id(std::string_view text) {
    // Bytes of 0x80 and above fail whether char is signed or not: signed they are negative and
    // fail the lower bound, unsigned they exceed 0x7e. Space is 0x20 and passes, so "Work 1" is
    // accepted.
    return !text.empty() && text.size() <= kMaxWorkspaceIdBytes &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

enum class Method { Status, SyncNow, Restore, Activity };

struct MethodName {
    std::string_view name;
    Method method;
    // Keys allowed besides "method". A method with three of them needs a wider array.
    std::array<std::string_view, 2> keys;  // empty entries are unused
};

// Says which keys a method may carry, not which it must. "status" and "sync_now" have the same row
// here, yet only the switch in operation_from_value makes the identifier mandatory for the second.
constexpr std::array<MethodName, 4> kMethods{{
    {"status", Method::Status, {"workspace_id", ""}},
    {"sync_now", Method::SyncNow, {"workspace_id", ""}},
    {"restore", Method::Restore, {"commit", "path"}},
    {"activity", Method::Activity, {"limit", ""}},
}};

// Works in three steps: find the method, refuse keys it does not define, then read its values. An
// unknown key is therefore reported ahead of a bad or missing value: a "status" with "limit" 5
// fails on the key, whatever its number.
std::expected<Operation, ReadError> operation_from_value(const Value& value) {
    if (!value.is_object()) {
        return refuse("operation must be an object");
    }
    KESTRAVON_TRY(method_text, required_text(value, "method"));
    const MethodName* entry = nullptr;
    for (const auto& candidate : kMethods) {
        // The match is exact, so "Status" is unknown. Names in the table are distinct, so going on
        // after a match cannot change the entry.
        if (candidate.name == *method_text) {
            entry = &candidate;
        }
    }
    if (entry == nullptr) {
        return refuse("unknown method");
    }
    for (const auto& [key, member] : value.items()) {
        if (key == "method") {
            continue;
        }
        bool known = false;
        for (std::string_view allowed : entry->keys) {
            // Without the emptiness test, a member whose key is the empty text would match an
            // unused slot.
            known = known || (!allowed.empty() && allowed == key);
        }
        if (!known) {
            return refuse("unexpected key \"" + key + "\"");
        }
    }
    switch (entry->method) {
        case Method::Status: {
            // Any string is accepted here; the identifier rule is applied to sync_now alone.
            KESTRAVON_TRY(workspace, optional_text(value, "workspace_id"));
            return StatusOperation{std::move(*workspace)};
        }
        case Method::SyncNow: {
            KESTRAVON_TRY(workspace, required_text(value, "workspace_id"));
            if (!is_workspace_id(*workspace)) {
                return refuse("\"workspace_id\" is not a project identifier");
            }
            return SyncNowOperation{std::move(*workspace)};
        }
        case Method::Restore: {
            // The commit only has to be a string at this point: "zz" is accepted. The path goes
            // through the domain's own check, whose message is passed on unchanged.
            KESTRAVON_TRY(commit, required_text(value, "commit"));
            const Value* path_value = support::json::find_member(value, "path");
            if (path_value == nullptr) {
                return refuse("missing \"path\"");
            }
            auto path = domain::relative_path_from_json(*path_value);
            if (!path) {
                return refuse(path.error());
            }
            return RestoreOperation{std::move(*commit), std::move(*path)};
        }
        case Method::Activity: {
            const Value* limit_value = support::json::find_member(value, "limit");
            if (limit_value == nullptr) {
                return refuse("missing \"limit\"");
            }
            auto limit = as_u16(*limit_value);
            if (!limit) {
                return refuse("\"limit\" must be an integer from 0 to 65535");
            }
            return ActivityOperation{*limit};
        }
    }
    // Every case above returns, so this is reached only if a row holds a value outside the enum.
    return refuse("unknown method");
}

// The order of the assignments is the order of the keys on the wire, so moving one changes the
// bytes peers receive. "kind" tells the reader which body follows.
Value body_value(const ResponseBody& body) {
    Value out = Value::object();
    std::visit(
        [&out](const auto& variant) {
            using T = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<T, StatusBody>) {
                out["kind"] = "status";
                // Starting from an array and not a default value makes an empty list come out as
                // [] instead of null.
                Value workspaces = Value::array();
                for (const auto& workspace : variant.status.workspaces) {
                    Value entry = Value::object();
                    entry["workspace_id"] = workspace.workspace_id;
                    entry["recoverable_jobs"] = workspace.recoverable_jobs;
                    workspaces.push_back(std::move(entry));
                }
                out["workspaces"] = std::move(workspaces);
                out["daemon_version"] = variant.status.daemon_version;
            } else if constexpr (std::is_same_v<T, SyncStartedBody>) {
                out["kind"] = "sync_started";
                out["job_id"] = variant.job_id;
            } else if constexpr (std::is_same_v<T, RestoredBody>) {
                out["kind"] = "restored";
                out["activity_id"] = variant.activity_id;
            } else {
                // The last branch takes whatever is left, which today is ActivityBody alone. A new
                // alternative of ResponseBody needs its own branch before this one.
                out["kind"] = "activity";
                Value items = Value::array();
                for (const auto& item : variant.items) {
                    Value entry = Value::object();
                    entry["id"] = item.id;
                    entry["kind"] = item.kind;
                    entry["workspace_id"] = support::json::value_or_null(item.workspace_id);
                    items.push_back(std::move(entry));
                }
                out["items"] = std::move(items);
            }
        },
        body);
    return out;
}

// Strings enter the tree unchecked, so this is where invalid UTF-8 comes to light.
std::expected<std::string, WriteError> render(const Value& value) {
    auto text = support::json::write_compact(value);
    if (!text) {
        return std::unexpected(WriteError{std::move(text.error().message)});
    }
    return std::move(*text);
}

}  // namespace

// This and error_reply keep the rule that a response carries either a body or an error, never
// both. Filling the struct by hand bypasses it.
RpcResponse RpcResponse::ok(ResponseBody body) {
    return RpcResponse{200, std::move(body), std::nullopt};
}

RpcResponse RpcResponse::error_reply(std::uint16_t status, std::string code) {
    return RpcResponse{status, std::nullopt, RpcError{std::move(code)}};
}

std::expected<RpcRequest, ReadError> read_request(std::string_view bytes) {
    KESTRAVON_TRY(document, parse_document(bytes));
    const Value& value = *document;
    if (!value.is_object()) {
        return refuse("request must be an object");
    }
    // Unknown keys are refused before any value is read. Repeated ones never get this far, as the
    // strict parser has refused them.
    for (const auto& [key, member] : value.items()) {
        if (key != "version" && key != "token" && key != "operation") {
            return refuse("unexpected key \"" + key + "\"");
        }
    }
    const Value* version_value = support::json::find_member(value, "version");
    if (version_value == nullptr) {
        return refuse("missing \"version\"");
    }
    // Only the width is checked. The number is not compared with kProtocolVersion, so a request
    // with version 2 is read successfully and the caller has to decide about it. The token is
    // likewise handed on without being judged.
    auto version = as_u16(*version_value);
    if (!version) {
        return refuse("\"version\" must be an integer from 0 to 65535");
    }
    KESTRAVON_TRY(token, optional_text(value, "token"));
    const Value* operation_value = support::json::find_member(value, "operation");
    if (operation_value == nullptr) {
        return refuse("missing \"operation\"");
    }
    KESTRAVON_TRY(operation, operation_from_value(*operation_value));
    return RpcRequest{*version, std::move(*token), std::move(*operation)};
}

// There is no envelope here, so "version" or "token" beside the method is refused as an unexpected
// key.
std::expected<Operation, ReadError> read_operation(std::string_view bytes) {
    KESTRAVON_TRY(document, parse_document(bytes));
    return operation_from_value(*document);
}

std::expected<std::string, WriteError> write_response(const RpcResponse& response) {
    // All three keys are written for every response, in this order, with null for the absent one.
    Value out = Value::object();
    out["status"] = response.status;
    out["body"] = response.body ? body_value(*response.body) : Value(nullptr);
    if (response.error) {
        Value error = Value::object();
        error["code"] = response.error->code;
        out["error"] = std::move(error);
    } else {
        out["error"] = nullptr;
    }
    return render(out);
}

std::expected<std::string, WriteError> write_body(const ResponseBody& body) {
    return render(body_value(body));
}

}  // namespace kestravon::ipc
