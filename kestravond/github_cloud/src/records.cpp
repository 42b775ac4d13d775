/*
 * Translates between JSON and typed records in both directions: the decode functions turn parsed
 * GitHub answers into response structs, and the to_json overloads turn view structs into JSON
 * objects. Decoding is all or nothing: a required member that is missing or of the wrong type,
 * even in one element of a list, gives nullopt rather than a partial record. The syntax of hashes,
 * paths and branch names is not judged here, so callers must validate them before use. The tree
 * and file overloads build their nested arrays through the entry and commit overloads.
 */
#include "kestravon/github_cloud/records.h"

#include <string_view>

namespace kestravon::github_cloud {
namespace {

namespace json = support::json;
using json::Value;

}  // namespace

// The id is read as a signed 64-bit integer, so 1.5 or 9223372036854775808, one above the largest
// such value, makes the whole answer invalid.
std::optional<RepositoryResponse> RepositoryResponse::decode(const Value& v) {
    auto id_value = json::read_member<std::int64_t>(v, "id");
    auto full_name = json::read_member<std::string>(v, "full_name");
    auto is_private = json::read_member<bool>(v, "private");
    auto branch = json::read_member<std::string>(v, "default_branch");
    if (!id_value || !full_name || !is_private || !branch) {
        return std::nullopt;
    }
    return RepositoryResponse{*id_value, std::move(*full_name), *is_private, std::move(*branch)};
}

// A truncated tree still decodes: the flag is carried along, and the caller has to refuse the
// incomplete listing.
std::optional<TreeResponse> TreeResponse::decode(const Value& v) {
    auto sha = json::read_member<std::string>(v, "sha");
    auto truncated = json::read_member<bool>(v, "truncated");
    const Value* tree = json::find_member(v, "tree");
    // The pointer is tested for null before is_array is called on it. A missing truncated flag is
    // refused as well, so it cannot pass for a complete tree.
    if (!sha || !truncated || tree == nullptr || !tree->is_array()) {
        return std::nullopt;
    }
    TreeResponse out{std::move(*sha), {}, *truncated};
    out.tree.reserve(tree->size());
    for (const Value& entry : *tree) {
        auto path = json::read_member<std::string>(entry, "path");
        auto type = json::read_member<std::string>(entry, "type");
        auto entry_sha = json::read_member<std::string>(entry, "sha");
        if (!path || !type || !entry_sha) {
            return std::nullopt;
        }
        // The result has two levels: an empty outer optional means the member could not be read
        // and fails the tree, while an empty inner one means the size is absent or null, which is
        // allowed. An entry with just path, type and sha is therefore kept without a size.
        auto size = json::read_optional_member<std::uint64_t>(entry, "size");
        if (!size) {
            return std::nullopt;
        }
        out.tree.push_back(
            TreeEntryResponse{std::move(*path), std::move(*type), std::move(*entry_sha), *size});
    }
    return out;
}

// Keeps just the sha of each commit. An empty array decodes to an empty list, not to a failure, so
// the caller can tell "no commits" from a malformed answer.
std::optional<CommitIdsResponse> CommitIdsResponse::decode(const Value& v) {
    if (!v.is_array()) {
        return std::nullopt;
    }
    CommitIdsResponse out;
    for (const Value& commit : v) {
        auto sha = json::read_member<std::string>(commit, "sha");
        if (!sha) {
            return std::nullopt;
        }
        out.shas.push_back(std::move(*sha));
    }
    return out;
}

std::optional<ContentsResponse> ContentsResponse::decode(const Value& v) {
    auto type = json::read_member<std::string>(v, "type");
    auto name = json::read_member<std::string>(v, "name");
    auto path = json::read_member<std::string>(v, "path");
    auto sha = json::read_member<std::string>(v, "sha");
    auto size = json::read_member<std::uint64_t>(v, "size");
    // These two may be absent, yet an unreadable one still fails the record through the outer
    // optional in the check below.
    auto encoding = json::read_optional_member<std::string>(v, "encoding");
    auto content = json::read_optional_member<std::string>(v, "content");
    if (!type || !name || !path || !sha || !size || !encoding || !content) {
        return std::nullopt;
    }
    return ContentsResponse{
        std::move(*type),     std::move(*name),   std::move(*path), std::move(*sha), *size,
        std::move(*encoding), std::move(*content)};
}

// Unlike in ContentsResponse, encoding and content are required here. The content stays in the
// encoding named beside it, and the size is not compared with it.
std::optional<BlobResponse> BlobResponse::decode(const Value& v) {
    auto sha = json::read_member<std::string>(v, "sha");
    auto size = json::read_member<std::uint64_t>(v, "size");
    auto encoding = json::read_member<std::string>(v, "encoding");
    auto content = json::read_member<std::string>(v, "content");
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
        auto sha = json::read_member<std::string>(element, "sha");
        // The sha sits on the element itself, but message and author sit in its nested "commit"
        // object, so the lookups below start from detail.
        const Value* detail = json::find_member(element, "commit");
        if (!sha || detail == nullptr) {
            return std::nullopt;
        }
        auto message = json::read_member<std::string>(*detail, "message");
        if (!message) {
            return std::nullopt;
        }
        CommitResponse commit{std::move(*sha), std::move(*message), std::nullopt, std::nullopt};
        // GitHub's schema lets the author be null; the entry is then shown without one.
        if (const Value* author = json::find_present_member(*detail, "author")) {
            // An author that is present must carry both name and date; the record's two author
            // fields are thus either both set or both empty.
            auto name = json::read_member<std::string>(*author, "name");
            auto date = json::read_member<std::string>(*author, "date");
            if (!name || !date) {
                return std::nullopt;
            }
            commit.author_name = std::move(*name);
            commit.author_date = std::move(*date);
        }
        out.commits.push_back(std::move(commit));
    }
    return out;
}

// The order of the assignments is the order of the members in the dumped text, and the tests
// compare that text.
Value to_json(const CloudEntryView& entry) {
    Value v = Value::object();
    v["path"] = entry.path;
    v["name"] = entry.name;
    v["kind"] = entry.kind == EntryKind::Folder ? "folder" : "file";
    // A size that is not known, or a folder's, is written as null instead of being left out, so
    // the set of members stays the same.
    v["size"] = json::value_or_null(entry.size);
    v["sha"] = entry.sha;
    return v;
}

Value to_json(const CloudTreeView& tree) {
    Value v = Value::object();
    v["repositoryFullName"] = tree.repository_full_name;
    v["branch"] = tree.branch;
    // A repository without commits has no revision: it is written as null, and "entries" still
    // appears as an empty array.
    v["revision"] = json::value_or_null(tree.revision);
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
    v["authorName"] = json::value_or_null(commit.author_name);
    v["authoredAt"] = json::value_or_null(commit.authored_at);
    return v;
}

// Missing content becomes null, and an empty history becomes []. The commits keep the order they
// have in file.history.
Value to_json(const CloudFileView& file) {
    Value v = Value::object();
    v["path"] = file.path;
    v["name"] = file.name;
    v["size"] = file.size;
    v["sha"] = file.sha;
    v["previewKind"] = file.preview_kind;
    v["content"] = json::value_or_null(file.content);
    v["previewLimited"] = file.preview_limited;
    Value history = Value::array();
    for (const CloudCommitView& commit : file.history) {
        history.push_back(to_json(commit));
    }
    v["history"] = std::move(history);
    return v;
}

}  // namespace kestravon::github_cloud
