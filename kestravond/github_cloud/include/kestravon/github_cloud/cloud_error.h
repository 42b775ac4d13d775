// The error of every cloud browsing operation and its command code.
//
// Ten variants without payload, numbered as the table of codes lists them; several share
// "cloud_invalid_response". code() is what the command boundary reports.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestravon::github_cloud {

enum class GitHubCloudError : std::uint8_t {
    CloudClientInvalid = 0,
    CloudRepositoryInvalid = 1,
    CloudPathInvalid = 2,
    CloudAccessDenied = 3,
    CloudNotFound = 4,
    CloudUnavailable = 5,
    CloudResponseInvalid = 6,
    CloudTreeTooLarge = 7,
    CloudPreviewTooLarge = 8,
    // An answer whose body did not arrive within the time limit: GitHub unavailable for now,
    // through a network too slow for the file, not a file unsafe to show.
    CloudTooSlow = 9,
};
inline constexpr int kCloudErrorCount = 10;

[[nodiscard]] std::string_view code(GitHubCloudError error);

}  // namespace kestravon::github_cloud
