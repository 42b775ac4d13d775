// The error of every cloud browsing operation and its command code.
//
// Nine variants without payload, numbered as the table of codes lists them; several share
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
};
inline constexpr int kCloudErrorCount = 9;

[[nodiscard]] std::string_view code(GitHubCloudError error);

}  // namespace kestravon::github_cloud
