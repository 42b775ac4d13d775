// The read-only client of one GitHub repository: resource addresses, authenticated JSON reads
// and the whole tree of the default branch as one sorted list.
//
// A browser holds the API base and an HTTP client, keeps no state between requests and holds
// no token: each request gets its token from the caller. Build one per command; its coroutines
// run on the caller's executor, and everything whose cost grows with an answer (the request,
// reading the JSON and the records out of it, sorting a listing, decoding a file and building
// its preview) on the blocking pool, so that a large or crafted answer never holds a thread
// that answers commands. Every operation validates its inputs before it builds an address, and
// a listing succeeds or fails whole.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/github_account/token.h"
#include "kestravon/github_cloud/cloud_error.h"
#include "kestravon/github_cloud/records.h"
#include "kestravon/github_cloud/url.h"
#include "kestravon/github_settings/github_settings.h"
#include "kestravon/http/client.h"
#include "kestravon/support/asio.h"
#include "kestravon/support/blocking_pool.h"

namespace kestravon::github_cloud {

inline constexpr std::string_view kUserAgent = "Kestravon/0.1.0";
// A tree of 20,000 entries answers about 3 MiB; a 15 MiB file travels as 20 MiB of base64.
inline constexpr std::size_t kBodyCap = 40 * 1024 * 1024;
inline constexpr std::size_t kMaxTreeEntries = 20000;
inline constexpr std::string_view kDefaultMediaType = "application/vnd.github+json";
// GitHub serves the contents of a file over 1 MB (up to 100 MB) only under this media type or
// "raw"; under it such a file comes without content, and its blob is asked for next.
inline constexpr std::string_view kObjectMediaType = "application/vnd.github.object+json";

class GitHubCloudBrowser {
  public:
    // `api_base` must pass CloudUrl::parse_base; its path is kept. Bytes beginning with
    // `lfs_pointer_version_line` and a line feed are a Git LFS pointer, not the file.
    // CloudClientInvalid when the base is refused or the client cannot be built.
    [[nodiscard]] static std::expected<GitHubCloudBrowser, GitHubCloudError> create(
        std::string_view api_base, std::string lfs_pointer_version_line,
        std::shared_ptr<support::BlockingPool> pool);
    // create() with the API base and the LFS pointer host of the settings.
    [[nodiscard]] static std::expected<GitHubCloudBrowser, GitHubCloudError> github(
        const github_settings::GitHubSettings& settings,
        std::shared_ptr<support::BlockingPool> pool);

    // repos/{owner}/{repo} under the API base, then each segment as one encoded segment.
    [[nodiscard]] std::expected<CloudUrl, GitHubCloudError> repository_url(
        std::string_view full_name, const std::vector<std::string_view>& segments) const;

    // {owner}/{repo}/blob/{revision}/{path} under the settings' web base.
    [[nodiscard]] static std::expected<std::string, GitHubCloudError> html_url(
        const github_settings::GitHubSettings& settings, std::string_view full_name,
        std::string_view path, std::string_view revision);

    // One GET with GitHub's headers and the token as bearer, decoded as Record (a type with
    // a static decode(const support::json::Value&)). A redirect to the API host is followed.
    // 401 and 403 are CloudAccessDenied, except a spent rate limit, which is CloudUnavailable
    // like no answer and any other status, and GitHub's "too_large", CloudPreviewTooLarge; 404
    // is CloudNotFound, a body that did not arrive in time CloudTooSlow, one that cannot be read
    // otherwise or decoded CloudResponseInvalid. `media_type` is the Accept header.
    template <typename Record>
    [[nodiscard]] asio::awaitable<std::expected<Record, GitHubCloudError>> get_json(
        const CloudUrl& url, const github_account::GitHubAccessToken& token,
        std::string_view media_type = kDefaultMediaType) const;

    // One GET of a public resource with GitHub's headers and no authorization at all (a
    // redirect to the API host followed); the answer as it came, for callers that tell the
    // statuses apart themselves.
    [[nodiscard]] asio::awaitable<http::Result> get_unsigned(const CloudUrl& url) const;

    // An answer's body read as JSON and decoded as Record, on the blocking pool, as get_json
    // does it; CloudResponseInvalid when it does not decode.
    template <typename Record>
    [[nodiscard]] asio::awaitable<std::expected<Record, GitHubCloudError>> decoded(
        const support::SecretBuffer& body) const;

    // The repository with GitHub's id `id` as GitHub answers it now (GET repositories/<id>):
    // the way to its current full name after a rename or a transfer. A record with another id
    // or an invalid full name is CloudResponseInvalid.
    [[nodiscard]] asio::awaitable<std::expected<RepositoryResponse, GitHubCloudError>>
    repository_by_id(const github_account::GitHubAccessToken& token, std::int64_t id) const;

    // The tree of the default branch's head commit, folders first, then files, each group in
    // byte order of the full paths. A repository without commits lists nothing (revision
    // null); more than 20,000 entries, or a truncated answer, is CloudTreeTooLarge.
    [[nodiscard]] asio::awaitable<std::expected<CloudTreeView, GitHubCloudError>> list_tree(
        std::string full_name, const github_account::GitHubAccessToken& token) const;

    // One file at one revision: its metadata, its preview when it is within its kind's limit
    // (inline from the contents answer, else through its blob) and the last 12 commits that
    // touched it. The requests go one after another: contents, the blob when needed, history;
    // the first failure ends the read. A Git LFS pointer stands for a file too large to
    // preview. A symbolic link (also one GitHub answers with the file it leads to) or a
    // submodule is shown under its own path without a preview: kind "binary", no content.
    // `path` must pass validate_cloud_path, `revision` validate_revision.
    [[nodiscard]] asio::awaitable<std::expected<CloudFileView, GitHubCloudError>> file(
        const github_account::GitHubAccessToken& token, std::string full_name, std::string path,
        std::string revision) const;

  private:
    struct Refusal {
        GitHubCloudError error;
        std::uint16_t status = 0;  // the HTTP status when one arrived
    };

    GitHubCloudBrowser(CloudUrl api_base, http::HttpClient client, std::string lfs_line,
                       std::shared_ptr<support::BlockingPool> pool)
        : api_base_(std::move(api_base)),
          client_(std::move(client)),
          lfs_pointer_line_(std::move(lfs_line)),
          pool_(std::move(pool)) {}

    // The blob's base64 text, once its record matches the contents answer.
    [[nodiscard]] asio::awaitable<std::expected<std::string, GitHubCloudError>> blob_text(
        const github_account::GitHubAccessToken& token, std::string_view full_name,
        const ContentsResponse& contents) const;

    // The body of a 200 answer, or why there is none.
    [[nodiscard]] asio::awaitable<std::expected<support::SecretBuffer, Refusal>> get_body(
        const CloudUrl& url, const github_account::GitHubAccessToken& token,
        std::string_view media_type = kDefaultMediaType) const;

    CloudUrl api_base_;
    http::HttpClient client_;
    std::string lfs_pointer_line_;
    std::shared_ptr<support::BlockingPool> pool_;
};

template <typename Record>
asio::awaitable<std::expected<Record, GitHubCloudError>> GitHubCloudBrowser::decoded(
    const support::SecretBuffer& body) const {
    auto decode = [&body]() -> std::expected<Record, GitHubCloudError> {
        auto value = support::json::parse_strict(body.view());
        std::optional<Record> record;
        if (value) {
            record = Record::decode(*value);
        }
        if (!record) {
            return std::unexpected(GitHubCloudError::CloudResponseInvalid);
        }
        return std::move(*record);
    };
    co_return co_await support::run_blocking(*pool_, decode);
}

template <typename Record>
asio::awaitable<std::expected<Record, GitHubCloudError>> GitHubCloudBrowser::get_json(
    const CloudUrl& url, const github_account::GitHubAccessToken& token,
    std::string_view media_type) const {
    auto body = co_await get_body(url, token, media_type);
    if (!body) {
        co_return std::unexpected(body.error().error);
    }
    co_return co_await decoded<Record>(*body);
}

}  // namespace kestravon::github_cloud
