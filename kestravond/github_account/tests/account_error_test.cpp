/*
 * Pins down four small pieces the account code rests on: the mapping from error kind to public
 * code, the rule for token text, the reading of the clock as whole Unix seconds, and addition that
 * stops at the top. The tests are independent and share no state; two of them walk a table of
 * inputs. Several kinds share one code on purpose, so the code alone does not identify the kind.
 */
#include "kestravon/github_account/account_error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kestravon/github_account/token.h"

namespace kestravon::github_account {
namespace {

using Kind = GitHubAccountError::Kind;

TEST(GitHubAccountError, EveryKindHasItsCode) {
    const std::pair<Kind, const char*> table[] = {
        {Kind::EndpointInvalid, "github_connection_failed"},
        {Kind::ProviderUnavailable, "github_provider_unavailable"},
        {Kind::ProviderRejected, "github_provider_rejected"},
        {Kind::ResponseInvalid, "github_connection_failed"},
        {Kind::AccountTooLarge, "github_account_too_large"},
        {Kind::ConnectionNotStarted, "github_connection_not_started"},
        {Kind::AuthorizationExpired, "github_authorization_expired"},
        {Kind::AuthorizationDenied, "github_authorization_denied"},
        {Kind::AuthorizationFailed, "github_connection_failed"},
        {Kind::StorageUnavailable, "credential_storage_unavailable"},
        {Kind::StorageAuthenticationFailed, "credential_storage_authentication_failed"},
        {Kind::StorageEntitlementMissing, "credential_storage_entitlement_missing"},
        {Kind::StorageInteractionRequired, "credential_storage_interaction_required"},
        {Kind::StorageUserCancelled, "credential_storage_user_cancelled"},
        {Kind::StorageRetryAvailable, "credential_storage_retry_available"},
        {Kind::StorageRetryExpired, "credential_storage_retry_expired"},
        {Kind::StorageRetryMissing, "credential_storage_retry_missing"},
        {Kind::StoredCredentialInvalid, "github_connection_failed"},
        {Kind::SignInRequired, "github_connection_failed"},
    };
    // A kind added without a row here stops the build, as long as kKindCount is raised with it.
    static_assert(std::size(table) == GitHubAccountError::kKindCount);
    int number = 0;
    for (auto [kind, code] : table) {
        // Rows must stand in enum order, since the row's position is the expected numeric value.
        // The increment happens here, so the number printed by the next check counts from 1.
        EXPECT_EQ(static_cast<int>(kind), number++);
        EXPECT_EQ(GitHubAccountError(kind).code(), code) << number;
    }
    auto rejected = GitHubAccountError::provider_rejected(403);
    EXPECT_EQ(rejected.kind(), Kind::ProviderRejected);
    EXPECT_EQ(rejected.status(), 403);
    EXPECT_EQ(rejected.code(), "github_provider_rejected");
    // Equality takes in the HTTP status, not just the kind: 403 and 404 differ although both are
    // ProviderRejected.
    EXPECT_NE(rejected, GitHubAccountError::provider_rejected(404));
    EXPECT_EQ(GitHubAccountError(Kind::SignInRequired).status(), 0);
}

TEST(ValidToken, TheTokenTextRule) {
    // The explicit length 5 keeps the NUL inside the string; a plain literal would end at "nul".
    // Bytes from 0x80 up pass, even where they are not valid UTF-8.
    const std::pair<std::string, bool> table[] = {
        {"ghu_abc", true},
        {std::string(4096, 'a'), true},
        {std::string(4097, 'a'), false},
        {"", false},
        {"tab\there", false},
        {"space here", false},
        {"del\x7f", false},
        {std::string("nul\0x", 5), false},
        {"line\n", false},
        {"\x1f", false},
        {"caf\xc3\xa9\x80\xff", true},
        {"quote\"back\\slash~!", true},
    };
    for (const auto& [text, valid] : table) {
        EXPECT_EQ(valid_token(text), valid) << text.size() << ":" << text.substr(0, 20);
    }
}

TEST(UnixTime, WholeSecondsAndNoTimeBefore1970) {
    using namespace std::chrono;
    // The 999 ms are cut off, not rounded up to the next second.
    support::ManualClock clock(support::Clock::Unix::time_point(milliseconds(1'800'000'000'999)));
    EXPECT_EQ(unix_time(clock).value(), 1'800'000'000u);
    clock.set_unix_time(support::Clock::Unix::time_point{});
    EXPECT_EQ(unix_time(clock).value(), 0u);
    // A negative time must be an error, because as an unsigned number it would become a huge
    // future time.
    clock.set_unix_time(support::Clock::Unix::time_point(seconds(-1)));
    EXPECT_EQ(unix_time(clock).error(), Kind::ResponseInvalid);
}

TEST(SaturatingAdd, StopsAtTheLargestValue) {
    EXPECT_EQ(saturating_add(10, 300), 310u);
    // Plain unsigned addition would wrap here and give 294.
    EXPECT_EQ(saturating_add(UINT64_MAX - 5, 300), UINT64_MAX);
    EXPECT_EQ(saturating_add(UINT64_MAX, 0), UINT64_MAX);
}

}  // namespace
}  // namespace kestravon::github_account
