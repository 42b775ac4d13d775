// How the account client reads a failed HTTP exchange.
#pragma once

#include "kestravon/github_account/account_error.h"
#include "kestravon/http/client.h"

namespace kestravon::github_account {

// No response at all is ProviderUnavailable; a 200 whose body could not be read whole is
// ResponseInvalid.
[[nodiscard]] inline GitHubAccountError from_http(http::HttpError error) {
    return error == http::HttpError::NoResponse ? GitHubAccountError::Kind::ProviderUnavailable
                                                : GitHubAccountError::Kind::ResponseInvalid;
}

// A status other than 200 is ProviderRejected with that status, except a spent rate limit and a
// failure of GitHub's own (5xx), which are GitHub unavailable for now: signing in again or
// checking the App's installation cannot help there.
[[nodiscard]] inline GitHubAccountError from_status(const http::Response& response) {
    return http::is_rate_limited(response) || response.status >= 500
               ? GitHubAccountError(GitHubAccountError::Kind::ProviderUnavailable)
               : GitHubAccountError::provider_rejected(response.status);
}

}  // namespace kestravon::github_account
