// What the cloud browser reads from GitHub's answers and what it hands to the interface.
//
// Reading: keys not listed are ignored; a missing required key or a value of the wrong type
// (null included, unless the key is optional) makes the whole answer undecodable, and decode
// gives nothing. The strict JSON reader has refused a key given twice already.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestravon/support/json.h"

namespace kestravon::github_cloud {

// repos/{owner}/{repo}.
struct RepositoryResponse {
    std::int64_t id = 0;
    std::string full_name;
    bool is_private = false;
    std::string default_branch;

    [[nodiscard]] static std::optional<RepositoryResponse> decode(const support::json::Value& v);
};

struct TreeEntryResponse {
    std::string path;
    std::string type;
    std::string sha;
    std::optional<std::uint64_t> size;
};

// git/trees/{sha}?recursive=1.
struct TreeResponse {
    std::string sha;
    std::vector<TreeEntryResponse> tree;
    bool truncated = false;

    [[nodiscard]] static std::optional<TreeResponse> decode(const support::json::Value& v);
};

// commits?sha={branch}&per_page=1: only the identifiers of the listed commits.
struct CommitIdsResponse {
    std::vector<std::string> shas;

    [[nodiscard]] static std::optional<CommitIdsResponse> decode(const support::json::Value& v);
};

// contents/{path}?ref={revision}.
struct ContentsResponse {
    std::string type;
    std::string name;
    std::string path;
    std::string sha;
    std::uint64_t size = 0;
    std::optional<std::string> encoding;
    std::optional<std::string> content;

    [[nodiscard]] static std::optional<ContentsResponse> decode(const support::json::Value& v);
};

// git/blobs/{sha}.
struct BlobResponse {
    std::string sha;
    std::uint64_t size = 0;
    std::string encoding;
    std::string content;

    [[nodiscard]] static std::optional<BlobResponse> decode(const support::json::Value& v);
};

struct CommitResponse {
    std::string sha;
    std::string message;
    // Both or neither: nothing when the commit's author is null or left out.
    std::optional<std::string> author_name;
    std::optional<std::string> author_date;
};

// commits?sha=&path=&per_page=12: an array of commits, each with "sha" and "commit"
// {"message", "author" {"name", "date"}}; the author may be null (or left out), and the
// committer is not read, so it may be anything.
struct CommitListResponse {
    std::vector<CommitResponse> commits;

    [[nodiscard]] static std::optional<CommitListResponse> decode(const support::json::Value& v);
};

enum class EntryKind { Folder, File };

struct CloudEntryView {
    std::string path;
    std::string name;
    EntryKind kind = EntryKind::File;
    std::optional<std::uint64_t> size;
    std::string sha;
};

// {"repositoryFullName", "branch", "revision", "entries"}. The revision is the commit the
// listing was taken from, or null for a repository without commits.
struct CloudTreeView {
    std::string repository_full_name;
    std::string branch;
    std::optional<std::string> revision;
    std::vector<CloudEntryView> entries;
};
[[nodiscard]] support::json::Value to_json(const CloudEntryView& entry);
[[nodiscard]] support::json::Value to_json(const CloudTreeView& tree);

// "authorName" and "authoredAt" are null for a commit whose author GitHub leaves null.
struct CloudCommitView {
    std::string sha;
    std::string short_sha;
    std::string message;
    std::optional<std::string> author_name;
    std::optional<std::string> authored_at;
};

// {"path", "name", "size", "sha", "previewKind", "content", "previewLimited", "history"}.
struct CloudFileView {
    std::string path;
    std::string name;
    std::uint64_t size = 0;
    std::string sha;
    std::string preview_kind;
    std::optional<std::string> content;
    bool preview_limited = false;
    std::vector<CloudCommitView> history;
};
[[nodiscard]] support::json::Value to_json(const CloudCommitView& commit);
[[nodiscard]] support::json::Value to_json(const CloudFileView& file);

}  // namespace kestravon::github_cloud
