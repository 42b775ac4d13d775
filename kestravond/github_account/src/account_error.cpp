/*
 * Turns each kind of account error into the fixed text code that the rest of the program reports,
 * by looking the kind up in a table.
 */
#include "kestravon/github_account/account_error.h"

#include <array>

namespace kestravon::github_account {

std::string_view GitHubAccountError::code() const {
    // The rows are found by position alone, so they must follow the order in which Kind declares
    // its values; the trailing names are only a reading aid. A new kind needs its row at the same
    // place. A row too many does not compile, while a row too few leaves an empty code at the end.
    static constexpr std::array<std::string_view, kKindCount> codes = {
        "github_connection_failed",                  // EndpointInvalid
        "github_provider_unavailable",               // ProviderUnavailable
        "github_provider_rejected",                  // ProviderRejected
        "github_connection_failed",                  // ResponseInvalid
        "github_account_too_large",                  // AccountTooLarge
        "github_connection_not_started",             // ConnectionNotStarted
        "github_authorization_expired",              // AuthorizationExpired
        "github_authorization_denied",               // AuthorizationDenied
        "github_connection_failed",                  // AuthorizationFailed
        "credential_storage_unavailable",            // StorageUnavailable
        "credential_storage_authentication_failed",  // StorageAuthenticationFailed
        "credential_storage_entitlement_missing",    // StorageEntitlementMissing
        "credential_storage_interaction_required",   // StorageInteractionRequired
        "credential_storage_user_cancelled",         // StorageUserCancelled
        "credential_storage_retry_available",        // StorageRetryAvailable
        "credential_storage_retry_expired",          // StorageRetryExpired
        "credential_storage_retry_missing",          // StorageRetryMissing
        "github_connection_failed",                  // StoredCredentialInvalid
        "github_connection_failed",                  // SignInRequired
    };
    // The lookup has no bounds check: kind_ must be a declared kind below kKindCount.
    return codes[static_cast<std::size_t>(kind_)];
}

}  // namespace kestravon::github_account
