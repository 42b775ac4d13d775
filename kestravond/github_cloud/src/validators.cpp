/*
 * Checks names, paths, branch names and commit hashes before they become part of an address. Each
 * function returns success or a fixed error code and changes nothing, so they can be called in any
 * order. They refuse bad input and do not repair it.
 */
#include "kestravon/github_cloud/validators.h"

#include "kestravon/support/ascii.h"

namespace kestravon::github_cloud {
namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::expected<void, GitHubCloudError> validate_repository(std::string_view name) {
    const auto slash = name.find('/');
    if (name.size() > 200 || slash == std::string_view::npos || slash == 0 ||
        slash + 1 == name.size() || name.find('/', slash + 1) != std::string_view::npos) {
        return std::unexpected(GitHubCloudError::CloudRepositoryInvalid);
    }
    for (char c : name) {
        if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_' && c != '/') {
            return std::unexpected(GitHubCloudError::CloudRepositoryInvalid);
        }
    }
    // Dots are legal characters in a name, so "../x" gets through the loop above and has to be
    // caught here, on each side of the slash.
    if (is_dot_segment(name.substr(0, slash)) || is_dot_segment(name.substr(slash + 1))) {
        return std::unexpected(GitHubCloudError::CloudRepositoryInvalid);
    }
    return {};
}

std::expected<void, GitHubCloudError> validate_cloud_path(std::string_view path) {
    if (path.empty() || path.size() > 1024 || path.front() == '/' || path.back() == '/' ||
        path.find('\0') != std::string_view::npos) {
        return std::unexpected(GitHubCloudError::CloudPathInvalid);
    }
    std::size_t start = 0;
    // Each pass checks one segment. For "a//b" the second pass starts and ends at 2, so the
    // segment is empty and the path is refused. After the last segment start is size + 1, which
    // ends the loop.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view segment = path.substr(start, end - start);
        if (segment.empty() || is_dot_segment(segment)) {
            return std::unexpected(GitHubCloudError::CloudPathInvalid);
        }
        start = end + 1;
    }
    return {};
}

// The failure is reported as a bad response, not as a bad path. Lengths from 1 to 255 bytes are
// accepted.
std::expected<void, GitHubCloudError> validate_git_ref(std::string_view ref) {
    if (ref.empty() || ref.size() > 255 || ref.front() == '/' || ref.back() == '/' ||
        ref.find("..") != std::string_view::npos) {
        return std::unexpected(GitHubCloudError::CloudResponseInvalid);
    }
    for (char ch : ref) {
        // Without the cast, bytes above 0x7f would be negative where char is signed and would be
        // refused as control characters; UTF-8 names are meant to pass.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f ||
            std::string_view(" ~^:?*[\\").find(ch) != std::string_view::npos) {
            return std::unexpected(GitHubCloudError::CloudResponseInvalid);
        }
    }
    return {};
}

// Takes a full hash of 40 hex digits, in upper or lower case; abbreviated hashes are refused.
std::expected<void, GitHubCloudError> validate_revision(std::string_view revision) {
    if (revision.size() != 40) {
        return std::unexpected(GitHubCloudError::CloudPathInvalid);
    }
    for (char c : revision) {
        if (!support::is_hex_digit(c)) {
            return std::unexpected(GitHubCloudError::CloudPathInvalid);
        }
    }
    return {};
}

}  // namespace kestravon::github_cloud
