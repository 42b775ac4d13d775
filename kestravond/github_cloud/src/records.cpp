#include "kestravon/github_cloud/records.h"

#include <string_view>

namespace kestravon::github_cloud {
namespace {

using support::json::Value;

std::optional<std::string> string_member(const Value& object, std::string_view key) {
    const Value* v = support::json::find_member(object, key);
    if (v == nullptr) {
        return std::nullopt;
    }
    auto s = support::json::as_string(*v);
    return s ? std::optional<std::string>(*s) : std::nullopt;
}

// Absent or null is "none" (an empty optional inside); any other non-string is undecodable.
std::optional<std::optional<std::string>> optional_string_member(const Value& object,
                                                                 std::string_view key) {
    const Value* v = support::json::find_member(object, key);
    if (v == nullptr || v->is_null()) {
        return std::optional<std::string>();
    }
    auto s = support::json::as_string(*v);
    if (!s) {
        return std::nullopt;
    }
    return std::optional<std::string>(std::string(*s));
}

std::optional<std::uint64_t> u64_member(const Value& object, std::string_view key) {
    const Value* v = support::json::find_member(object, key);
    return v == nullptr ? std::nullopt : support::json::as_u64(*v);
}

std::optional<bool> bool_member(const Value& object, std::string_view key) {
    const Value* v = support::json::find_member(object, key);
    if (v == nullptr || !v->is_boolean()) {
        return std::nullopt;
    }
    return v->get<bool>();
}

}  // namespace

std::optional<RepositoryResponse> RepositoryResponse::decode(const Value& v) {
    const Value* id = support::json::find_member(v, "id");
    auto id_value = id == nullptr ? std::nullopt : support::json::as_i64(*id);
    auto full_name = string_member(v, "full_name");
    auto is_private = bool_member(v, "private");
    auto branch = string_member(v, "default_branch");
    if (!id_value || !full_name || !is_private || !branch) {
        return std::nullopt;
    }
    return RepositoryResponse{*id_value, std::move(*full_name), *is_private, std::move(*branch)};
}

std::optional<TreeResponse> TreeResponse::decode(const Value& v) {
    auto sha = string_member(v, "sha");
    auto truncated = bool_member(v, "truncated");
    const Value* tree = support::json::find_member(v, "tree");
    if (!sha || !truncated || tree == nullptr || !tree->is_array()) {
        return std::nullopt;
    }
    TreeResponse out{std::move(*sha), {}, *truncated};
    out.tree.reserve(tree->size());
    for (const Value& entry : *tree) {
        auto path = string_member(entry, "path");
        auto type = string_member(entry, "type");
        auto entry_sha = string_member(entry, "sha");
        if (!path || !type || !entry_sha) {
            return std::nullopt;
        }
        std::optional<std::uint64_t> size;
        const Value* s = support::json::find_member(entry, "size");
        if (s != nullptr && !s->is_null()) {
            size = support::json::as_u64(*s);
            if (!size) {
                return std::nullopt;
            }
        }
        out.tree.push_back(
            TreeEntryResponse{std::move(*path), std::move(*type), std::move(*entry_sha), size});
    }
    return out;
}

std::optional<CommitIdsResponse> CommitIdsResponse::decode(const Value& v) {
    if (!v.is_array()) {
        return std::nullopt;
    }
    CommitIdsResponse out;
    for (const Value& commit : v) {
        auto sha = string_member(commit, "sha");
        if (!sha) {
            return std::nullopt;
        }
        out.shas.push_back(std::move(*sha));
    }
    return out;
}

std::optional<ContentsResponse> ContentsResponse::decode(const Value& v) {
    auto type = string_member(v, "type");
    auto name = string_member(v, "name");
    auto path = string_member(v, "path");
    auto sha = string_member(v, "sha");
    auto size = u64_member(v, "size");
    auto encoding = optional_string_member(v, "encoding");
    auto content = optional_string_member(v, "content");
    if (!type || !name || !path || !sha || !size || !encoding || !content) {
        return std::nullopt;
    }
    return ContentsResponse{
        std::move(*type),     std::move(*name),   std::move(*path), std::move(*sha), *size,
        std::move(*encoding), std::move(*content)};
}

std::optional<BlobResponse> BlobResponse::decode(const Value& v) {
    auto sha = string_member(v, "sha");
    auto size = u64_member(v, "size");
    auto encoding = string_member(v, "encoding");
    auto content = string_member(v, "content");
    if (!sha || !size || !encoding || !content) {
        return std::nullopt;
    }
    return BlobResponse{std::move(*sha), *size, std::move(*encoding), std::move(*content)};
}

std::optional<CommitListResponse> CommitListResponse::decode(const Value& v) {
    if (!v.is_array()) {
        return std::nullopt;
    }
    CommitListResponse out;
    out.commits.reserve(v.size());
    for (const Value& element : v) {
        auto sha = string_member(element, "sha");
        const Value* detail = support::json::find_member(element, "commit");
        if (!sha || detail == nullptr) {
            return std::nullopt;
        }
        auto message = string_member(*detail, "message");
        const Value* author = support::json::find_member(*detail, "author");
        if (!message || author == nullptr) {
            return std::nullopt;
        }
        auto name = string_member(*author, "name");
        auto date = string_member(*author, "date");
        if (!name || !date) {
            return std::nullopt;
        }
        out.commits.push_back(CommitResponse{std::move(*sha), std::move(*message), std::move(*name),
                                             std::move(*date)});
    }
    return out;
}

Value to_json(const CloudEntryView& entry) {
    Value v = Value::object();
    v["path"] = entry.path;
    v["name"] = entry.name;
    v["kind"] = entry.kind == EntryKind::Folder ? "folder" : "file";
    v["size"] = entry.size ? Value(*entry.size) : Value(nullptr);
    v["sha"] = entry.sha;
    return v;
}

Value to_json(const CloudTreeView& tree) {
    Value v = Value::object();
    v["repositoryFullName"] = tree.repository_full_name;
    v["branch"] = tree.branch;
    v["revision"] = tree.revision ? Value(*tree.revision) : Value(nullptr);
    Value entries = Value::array();
    for (const CloudEntryView& entry : tree.entries) {
        entries.push_back(to_json(entry));
    }
    v["entries"] = std::move(entries);
    return v;
}

Value to_json(const CloudCommitView& commit) {
    Value v = Value::object();
    v["sha"] = commit.sha;
    v["shortSha"] = commit.short_sha;
    v["message"] = commit.message;
    v["authorName"] = commit.author_name;
    v["authoredAt"] = commit.authored_at;
    return v;
}

Value to_json(const CloudFileView& file) {
    Value v = Value::object();
    v["path"] = file.path;
    v["name"] = file.name;
    v["size"] = file.size;
    v["sha"] = file.sha;
    v["previewKind"] = file.preview_kind;
    v["content"] = file.content ? Value(*file.content) : Value(nullptr);
    v["previewLimited"] = file.preview_limited;
    Value history = Value::array();
    for (const CloudCommitView& commit : file.history) {
        history.push_back(to_json(commit));
    }
    v["history"] = std::move(history);
    return v;
}

}  // namespace kestravon::github_cloud
