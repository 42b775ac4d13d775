#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestravon/domain/utf8.h"
#include "kestravon/github_cloud/browser.h"
#include "kestravon/github_cloud/preview.h"
#include "kestravon/github_cloud/validators.h"
#include "kestravon/support/try.h"

namespace kestravon::github_cloud {
namespace {

using E = GitHubCloudError;

constexpr std::size_t kHistoryLength = 12;
constexpr std::size_t kMessageLength = 200;
constexpr std::size_t kAuthorLength = 120;
constexpr std::string_view kUntitled = "更新文件";

bool is_blank(std::string_view text) {
    return domain::utf8::trim_white_space(text).empty();
}

std::string first_scalars(std::string_view text, std::size_t count) {
    return std::string(domain::utf8::leading_code_points(text, count));
}

std::string commit_title(std::string_view message) {
    std::string_view line = message.substr(0, message.find('\n'));
    if (line.size() < message.size() && line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    line = domain::utf8::trim_white_space(line);
    return line.empty() ? std::string(kUntitled) : first_scalars(line, kMessageLength);
}

std::vector<CloudCommitView> history_views(CommitListResponse history) {
    std::vector<CloudCommitView> views;
    for (CommitResponse& commit : history.commits) {
        if (views.size() == kHistoryLength) {
            break;
        }
        std::string short_sha = first_scalars(commit.sha, 7);
        std::optional<std::string> author;
        if (commit.author_name) {
            author = first_scalars(*commit.author_name, kAuthorLength);
        }
        views.push_back(CloudCommitView{std::move(commit.sha), std::move(short_sha),
                                        commit_title(commit.message), std::move(author),
                                        std::move(commit.author_date)});
    }
    return views;
}

// What the preview pane gets of a file within its kind's limit.
struct Preview {
    std::optional<std::string> content;
    bool limited = false;
};

// The preview of a file sent as GitHub's base64 text. A file stored in Git LFS reaches the API
// as its pointer; the file itself is beyond what a preview fetches.
std::expected<Preview, E> preview_of(PreviewKind kind, std::string_view name,
                                     std::string_view encoded, std::uint64_t limit,
                                     std::string_view lfs_pointer_line) {
    KESTRAVON_TRY(bytes, decode_base64(encoded, limit));
    if (bytes->starts_with(std::string(lfs_pointer_line) + "\n")) {
        return Preview{std::nullopt, true};
    }
    KESTRAVON_TRY(content, render_preview(kind, name, std::move(*bytes)));
    return Preview{std::move(*content), false};
}

std::vector<std::string_view> contents_segments(std::string_view path) {
    std::vector<std::string_view> segments{"contents"};
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        segments.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

std::string last_segment(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// How the entry at a requested path is shown: as the file it is, or, for what the repository
// holds there but is no file, in the form of a file without a preview.
enum class ShownAs {
    File,
    // A symbolic link or a submodule, which GitHub describes as itself.
    NotAFile,
    // A symbolic link to a file of the repository: GitHub answers with that file, under the
    // file's own path. The link is shown, not the file it leads to.
    FollowedLink,
};

std::expected<ShownAs, GitHubCloudError> shown_entry(const ContentsResponse& contents,
                                                     std::string_view path) {
    if (contents.type == "symlink" || contents.type == "submodule") {
        if (contents.path != path) {
            return std::unexpected(E::CloudResponseInvalid);
        }
        return ShownAs::NotAFile;
    }
    if (contents.type != "file") {
        return std::unexpected(E::CloudResponseInvalid);
    }
    if (contents.path == path) {
        return ShownAs::File;
    }
    // Another spelling of the same path is no link target GitHub would answer with.
    if (domain::utf8::equal_ignoring_ascii_case(contents.path, path)) {
        return std::unexpected(E::CloudResponseInvalid);
    }
    return ShownAs::FollowedLink;
}

}  // namespace

asio::awaitable<std::expected<std::string, GitHubCloudError>> GitHubCloudBrowser::blob_text(
    const github_account::GitHubAccessToken& token, std::string_view full_name,
    const ContentsResponse& contents) const {
    KESTRAVON_CO_TRY(address, repository_url(full_name, {"git", "blobs", contents.sha}));
    KESTRAVON_CO_TRY(blob, co_await get_json<BlobResponse>(*address, token));
    if (blob->sha != contents.sha || blob->size != contents.size || blob->encoding != "base64") {
        co_return std::unexpected(E::CloudResponseInvalid);
    }
    co_return std::move(blob->content);
}

// GCC 12 sees the frame's allocation inlined here: Asio's frame operator new takes memory from
// aligned_alloc and its operator delete hands it back to free, which the warning cannot follow
// through the recycling allocator in between. A false positive on this one function's frame.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<CloudFileView, GitHubCloudError>> GitHubCloudBrowser::file(
    const github_account::GitHubAccessToken& token, std::string full_name, std::string path,
    std::string revision) const {
    KESTRAVON_CO_TRY(validate_cloud_path(path));
    KESTRAVON_CO_TRY(validate_revision(revision));
    const auto segments = contents_segments(path);
    KESTRAVON_CO_TRY(contents_address, repository_url(full_name, segments));
    contents_address->append_query_pair("ref", revision);
    KESTRAVON_CO_TRY(
        contents, co_await get_json<ContentsResponse>(*contents_address, token, kObjectMediaType));
    KESTRAVON_CO_TRY(shown, shown_entry(*contents, path));

    const PreviewKind kind =
        *shown == ShownAs::File ? preview_kind(contents->name) : PreviewKind::Binary;
    const std::uint64_t limit = preview_limit(kind);
    CloudFileView view{path,
                       *shown == ShownAs::FollowedLink ? last_segment(path) : contents->name,
                       contents->size,
                       contents->sha,
                       std::string(kind_name(kind)),
                       std::nullopt,
                       false,
                       {}};
    // No bytes of a link or a submodule are fetched: it is shown without a preview.
    const bool previewed = *shown == ShownAs::File;
    if (previewed && contents->size > limit) {
        view.preview_limited = true;
    } else if (previewed) {
        // Looking at the inline content, decoding it and building the preview all grow with
        // the answer: they run on the blocking pool. Nothing there means the blob is fetched.
        auto from_answer = [&]() -> std::expected<std::optional<Preview>, E> {
            if (!contents->content || is_blank(*contents->content)) {
                if (contents->encoding && *contents->encoding != "base64" &&
                    *contents->encoding != "none") {
                    return std::unexpected(E::CloudResponseInvalid);
                }
                return std::nullopt;
            }
            if (contents->encoding != "base64") {
                return std::unexpected(E::CloudResponseInvalid);
            }
            return preview_of(kind, contents->name, *contents->content, limit, lfs_pointer_line_);
        };
        KESTRAVON_CO_TRY(inline_preview, co_await support::run_blocking(*pool_, from_answer));
        std::optional<Preview> preview = std::move(*inline_preview);
        if (!preview) {
            KESTRAVON_CO_TRY(encoded, co_await blob_text(token, full_name, *contents));
            auto from_blob = [&] {
                return preview_of(kind, contents->name, *encoded, limit, lfs_pointer_line_);
            };
            KESTRAVON_CO_TRY(blob_preview, co_await support::run_blocking(*pool_, from_blob));
            preview = std::move(*blob_preview);
        }
        view.content = std::move(preview->content);
        view.preview_limited = preview->limited;
    }

    KESTRAVON_CO_TRY(history_address, repository_url(full_name, {"commits"}));
    history_address->append_query_pair("sha", revision);
    history_address->append_query_pair("path", path);
    history_address->append_query_pair("per_page", "12");
    KESTRAVON_CO_TRY(history, co_await get_json<CommitListResponse>(*history_address, token));
    view.history = history_views(std::move(*history));
    co_return view;
}
#pragma GCC diagnostic pop

}  // namespace kestravon::github_cloud
