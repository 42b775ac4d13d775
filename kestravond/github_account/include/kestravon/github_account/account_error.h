// The error of every GitHub account operation and its command code.
//
// Nineteen kinds, numbered as the table of codes lists them; only ProviderRejected carries a
// value, the HTTP status. code() is what the command boundary reports; several kinds share
// "github_connection_failed".
#pragma once

#include <cstdint>
#include <string_view>

namespace kestravon::github_account {

class GitHubAccountError {
  public:
    enum class Kind : std::uint8_t {
        EndpointInvalid = 0,
        ProviderUnavailable = 1,
        ProviderRejected = 2,
        ResponseInvalid = 3,
        AccountTooLarge = 4,
        ConnectionNotStarted = 5,
        AuthorizationExpired = 6,
        AuthorizationDenied = 7,
        AuthorizationFailed = 8,
        StorageUnavailable = 9,
        StorageAuthenticationFailed = 10,
        StorageEntitlementMissing = 11,
        StorageInteractionRequired = 12,
        StorageUserCancelled = 13,
        StorageRetryAvailable = 14,
        StorageRetryExpired = 15,
        StorageRetryMissing = 16,
        StoredCredentialInvalid = 17,
        SignInRequired = 18,
    };
    static constexpr int kKindCount = 19;

    // Any kind but ProviderRejected, which is built with provider_rejected().
    constexpr GitHubAccountError(Kind kind) : kind_(kind) {}  // NOLINT: a kind is an error
    [[nodiscard]] static constexpr GitHubAccountError provider_rejected(std::uint16_t status) {
        GitHubAccountError e(Kind::ProviderRejected);
        e.status_ = status;
        return e;
    }

    [[nodiscard]] constexpr Kind kind() const { return kind_; }
    // The HTTP status of ProviderRejected; 0 for every other kind.
    [[nodiscard]] constexpr std::uint16_t status() const { return status_; }
    [[nodiscard]] std::string_view code() const;

    friend constexpr bool operator==(const GitHubAccountError&,
                                     const GitHubAccountError&) = default;

  private:
    Kind kind_;
    std::uint16_t status_ = 0;
};

}  // namespace kestravon::github_account
