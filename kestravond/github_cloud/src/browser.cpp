#include "kestravon/github_cloud/browser.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "kestravon/github_cloud/validators.h"
#include "kestravon/support/try.h"

namespace kestravon::github_cloud {
namespace {

// The kept entries of a tree answer as views, sorted; the first invalid path fails them all.
std::expected<std::vector<CloudEntryView>, GitHubCloudError> listed_entries(TreeResponse tree) {
    if (tree.truncated || tree.tree.size() > kMaxTreeEntries) {
        return std::unexpected(GitHubCloudError::CloudTreeTooLarge);
    }
    std::vector<CloudEntryView> entries;
    entries.reserve(tree.tree.size());
    for (TreeEntryResponse& entry : tree.tree) {
        EntryKind kind;
        if (entry.type == "tree") {
            kind = EntryKind::Folder;
        } else if (entry.type == "blob") {
            kind = EntryKind::File;
        } else {
            continue;  // a submodule ("commit") or anything newer
        }
        if (!validate_cloud_path(entry.path)) {
            return std::unexpected(GitHubCloudError::CloudPathInvalid);
        }
        const auto slash = entry.path.rfind('/');
        std::string name = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
        entries.push_back(CloudEntryView{std::move(entry.path), std::move(name), kind, entry.size,
                                         std::move(entry.sha)});
    }
    // std::string compares as unsigned bytes, a proper prefix first.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const CloudEntryView& a, const CloudEntryView& b) {
                         if (a.kind != b.kind) {
                             return a.kind == EntryKind::Folder;
                         }
                         return a.path < b.path;
                     });
    return entries;
}

}  // namespace

std::expected<GitHubCloudBrowser, GitHubCloudError> GitHubCloudBrowser::create(
    std::string_view api_base, std::string lfs_pointer_version_line,
    std::shared_ptr<support::BlockingPool> pool) {
    KESTRAVON_TRY(base, CloudUrl::parse_base(api_base));
    http::ClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(10);
    settings.total_timeout = std::chrono::seconds(25);
    settings.user_agent = std::string(kUserAgent);
    settings.body_cap = kBodyCap;
    // A renamed or transferred repository answers under its old name with a redirect to its
    // new address on the same host.
    settings.redirects = http::Redirects::SameOrigin;
    auto client = http::HttpClient::create(std::move(settings), pool);
    if (!client) {
        return std::unexpected(GitHubCloudError::CloudClientInvalid);
    }
    return GitHubCloudBrowser(std::move(*base), std::move(*client),
                              std::move(lfs_pointer_version_line), std::move(pool));
}

std::expected<GitHubCloudBrowser, GitHubCloudError> GitHubCloudBrowser::github(
    const github_settings::GitHubSettings& settings, std::shared_ptr<support::BlockingPool> pool) {
    return create(settings.api_base, settings.lfs_pointer_version_line(), std::move(pool));
}

std::expected<CloudUrl, GitHubCloudError> GitHubCloudBrowser::repository_url(
    std::string_view full_name, const std::vector<std::string_view>& segments) const {
    KESTRAVON_TRY(validate_repository(full_name));
    // An answer's identifier used as a segment must not turn into a step along the path.
    for (std::string_view segment : segments) {
        if (is_dot_segment(segment)) {
            return std::unexpected(GitHubCloudError::CloudPathInvalid);
        }
    }
    CloudUrl url = api_base_;
    url.pop_empty_segment();
    const auto slash = full_name.find('/');
    url.push_segment("repos");
    url.push_segment(full_name.substr(0, slash));
    url.push_segment(full_name.substr(slash + 1));
    for (std::string_view segment : segments) {
        url.push_segment(segment);
    }
    return url;
}

std::expected<std::string, GitHubCloudError> GitHubCloudBrowser::html_url(
    const github_settings::GitHubSettings& settings, std::string_view full_name,
    std::string_view path, std::string_view revision) {
    KESTRAVON_TRY(validate_repository(full_name));
    KESTRAVON_TRY(validate_cloud_path(path));
    KESTRAVON_TRY(validate_revision(revision));
    KESTRAVON_TRY(url, CloudUrl::parse_base(settings.web_base));
    url->pop_empty_segment();
    const auto slash = full_name.find('/');
    url->push_segment(full_name.substr(0, slash));
    url->push_segment(full_name.substr(slash + 1));
    url->push_segment("blob");
    url->push_segment(revision);
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = std::min(path.find('/', start), path.size());
        url->push_segment(path.substr(start, end - start));
        start = end + 1;
    }
    return url->text();
}

asio::awaitable<http::Result> GitHubCloudBrowser::get_unsigned(const CloudUrl& url) const {
    http::Request request = http::Request::get(url.text());
    request.header("Accept", "application/vnd.github+json")
        .header("X-GitHub-Api-Version", "2022-11-28");
    co_return co_await client_.fetch(request);
}

asio::awaitable<std::expected<support::SecretBuffer, GitHubCloudBrowser::Refusal>>
GitHubCloudBrowser::get_body(const CloudUrl& url, const github_account::GitHubAccessToken& token,
                             std::string_view media_type) const {
    http::Request request = http::Request::get(url.text());
    request.header("Accept", media_type)
        .header("X-GitHub-Api-Version", "2022-11-28")
        .bearer_token(token.text());
    auto response = co_await client_.fetch(request);
    if (!response) {
        switch (response.error()) {
            case http::HttpError::NoResponse:
                co_return std::unexpected(Refusal{GitHubCloudError::CloudUnavailable});
            case http::HttpError::BodyTimedOut:
                co_return std::unexpected(Refusal{GitHubCloudError::CloudTooSlow});
            case http::HttpError::BodyFailed:
                break;
        }
        co_return std::unexpected(Refusal{GitHubCloudError::CloudResponseInvalid});
    }
    switch (response->status) {
        case 200:
            break;
        case 401:
        case 403:
            // A spent rate limit is GitHub saying "later", and a file too large for the form
            // asked is one to see on GitHub: neither is a lack of rights.
            if (http::refuses_as_too_large(*response)) {
                co_return std::unexpected(
                    Refusal{GitHubCloudError::CloudPreviewTooLarge, response->status});
            }
            co_return std::unexpected(Refusal{http::is_rate_limited(*response)
                                                  ? GitHubCloudError::CloudUnavailable
                                                  : GitHubCloudError::CloudAccessDenied,
                                              response->status});
        case 404:
            co_return std::unexpected(Refusal{GitHubCloudError::CloudNotFound, response->status});
        default:
            co_return std::unexpected(
                Refusal{GitHubCloudError::CloudUnavailable, response->status});
    }
    co_return std::move(response->body);
}

asio::awaitable<std::expected<RepositoryResponse, GitHubCloudError>>
GitHubCloudBrowser::repository_by_id(const github_account::GitHubAccessToken& token,
                                     std::int64_t id) const {
    CloudUrl url = api_base_;
    url.pop_empty_segment();
    url.push_segment("repositories");
    url.push_segment(std::to_string(id));
    KESTRAVON_CO_TRY(repository, co_await get_json<RepositoryResponse>(url, token));
    if (repository->id != id || !validate_repository(repository->full_name)) {
        co_return std::unexpected(GitHubCloudError::CloudResponseInvalid);
    }
    co_return std::move(*repository);
}

// GCC 12 sees the frame's allocation inlined here: Asio's frame operator new takes memory from
// aligned_alloc and its operator delete hands it back to free, which the warning cannot follow
// through the recycling allocator in between. A false positive on this one function's frame.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<CloudTreeView, GitHubCloudError>> GitHubCloudBrowser::list_tree(
    std::string full_name, const github_account::GitHubAccessToken& token) const {
    KESTRAVON_CO_TRY(repository_address, repository_url(full_name, {}));
    KESTRAVON_CO_TRY(repository, co_await get_json<RepositoryResponse>(*repository_address, token));
    if (!validate_git_ref(repository->default_branch)) {
        co_return std::unexpected(GitHubCloudError::CloudResponseInvalid);
    }
    CloudTreeView view{full_name, repository->default_branch, std::nullopt, {}};

    // The tree answer's own "sha" names a tree, which neither the contents nor the history
    // request accepts as a revision: the listing is taken from the head commit instead, and
    // that commit is the revision. The branch travels as a query value, where a '/' in it
    // stays part of the name.
    KESTRAVON_CO_TRY(commits_address, repository_url(full_name, {"commits"}));
    commits_address->append_query_pair("sha", repository->default_branch);
    commits_address->append_query_pair("per_page", "1");
    auto head = co_await get_body(*commits_address, token);
    if (!head) {
        // GitHub answers 409 for a repository without commits: a new repository is empty,
        // not unavailable.
        if (head.error().status == 409) {
            co_return view;
        }
        co_return std::unexpected(head.error().error);
    }
    KESTRAVON_CO_TRY(commits, co_await decoded<CommitIdsResponse>(*head));
    if (commits->shas.empty()) {
        co_return view;
    }
    const std::string commit = commits->shas.front();
    if (!validate_revision(commit)) {
        co_return std::unexpected(GitHubCloudError::CloudResponseInvalid);
    }

    KESTRAVON_CO_TRY(tree_address, repository_url(full_name, {"git", "trees", commit}));
    tree_address->append_query_pair("recursive", "1");
    // A commit that exists has a tree: a 404 here is a failure, never an empty listing, which
    // would tell project creation and the layout upgrade that no folder exists.
    auto tree_body = co_await get_body(*tree_address, token);
    if (!tree_body) {
        if (tree_body.error().status == 409) {
            co_return view;
        }
        co_return std::unexpected(tree_body.error().error);
    }
    KESTRAVON_CO_TRY(tree, co_await decoded<TreeResponse>(*tree_body));
    auto list = [&tree] { return listed_entries(std::move(*tree)); };
    KESTRAVON_CO_TRY(entries, co_await support::run_blocking(*pool_, list));
    view.entries = std::move(*entries);
    view.revision = commit;
    co_return view;
}
#pragma GCC diagnostic pop

}  // namespace kestravon::github_cloud
