/*
 * Turns a cloud error into its text code by using the enumerator's numeric value as the index into
 * a constant table.
 */
#include "kestravon/github_cloud/cloud_error.h"

#include <array>
#include <cstddef>

namespace kestravon::github_cloud {

std::string_view code(GitHubCloudError error) {
    // The entries must follow the order of the enumerators, because position alone ties a code to
    // its error. Three errors share "cloud_invalid_response", so a receiver of the code cannot
    // tell them apart.
    static constexpr std::array<std::string_view, kCloudErrorCount> codes = {
        "cloud_invalid_response",          // CloudClientInvalid
        "cloud_invalid_response",          // CloudRepositoryInvalid
        "cloud_path_invalid",              // CloudPathInvalid
        "cloud_reauthorization_required",  // CloudAccessDenied
        "cloud_file_not_found",            // CloudNotFound
        "cloud_unavailable",               // CloudUnavailable
        "cloud_invalid_response",          // CloudResponseInvalid
        "cloud_tree_too_large",            // CloudTreeTooLarge
        "cloud_preview_too_large",         // CloudPreviewTooLarge
        "cloud_network_too_slow",          // CloudTooSlow
    };
    return codes[static_cast<std::size_t>(error)];
}

}  // namespace kestravon::github_cloud
