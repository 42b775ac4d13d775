// The checks every cloud operation applies to its inputs before it builds a URL.
#pragma once

#include <expected>
#include <string_view>

#include "kestravon/github_cloud/cloud_error.h"

namespace kestravon::github_cloud {

// "owner/name": exactly one '/', neither first nor last; at most 200 bytes of ASCII letters,
// digits, '-', '.' and '_' besides it. Neither part may be "." or "..", which a URL would read
// as a step up the path. CloudRepositoryInvalid otherwise.
[[nodiscard]] std::expected<void, GitHubCloudError> validate_repository(std::string_view name);

// "." or "..": a segment that a URL or a path would read as a step, never a name.
[[nodiscard]] inline bool is_dot_segment(std::string_view segment) {
    return segment == "." || segment == "..";
}

// 1 to 1,024 bytes, no leading or trailing '/', no NUL, and no segment that is empty, "." or
// "..". Any other byte is allowed. CloudPathInvalid otherwise.
[[nodiscard]] std::expected<void, GitHubCloudError> validate_cloud_path(std::string_view path);

// A branch name from GitHub's answer: 1 to 255 bytes, no leading or trailing '/', no "..", no
// control byte, DEL, space or any of ~ ^ : ? * [ \. CloudResponseInvalid otherwise.
[[nodiscard]] std::expected<void, GitHubCloudError> validate_git_ref(std::string_view ref);

// Exactly 40 hexadecimal digits of either case. CloudPathInvalid otherwise.
[[nodiscard]] std::expected<void, GitHubCloudError> validate_revision(std::string_view revision);

}  // namespace kestravon::github_cloud
