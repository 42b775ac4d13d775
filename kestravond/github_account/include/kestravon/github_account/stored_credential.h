// The stored GitHub credential: the value of the keychain item, as one compact JSON object
//   {"version":1,"login":...,"access_token":...,"refresh_token":...|null,
//    "access_token_expires_at_unix":...|null,"refresh_token_expires_at_unix":...|null}
// written with all six keys in that order. Reading accepts the keys in any order, ignores
// unknown ones, takes a missing or null optional value as none, and refuses a repeated key.
// The token buffers are wiped when the credential is dropped; the login is not a secret.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestravon/github_account/account_error.h"
#include "kestravon/support/secret.h"

namespace kestravon::github_account {

struct StoredCredential {
    std::uint8_t version = 1;
    std::string login;
    support::SecretBuffer access_token;
    std::optional<support::SecretBuffer> refresh_token;
    std::optional<std::uint64_t> access_token_expires_at_unix;
    std::optional<std::uint64_t> refresh_token_expires_at_unix;

    // A deliberate copy, token buffers included.
    [[nodiscard]] StoredCredential duplicate() const;
};

// Decodes the JSON text; any failure is StoredCredentialInvalid. The rules below are not
// applied here.
[[nodiscard]] std::expected<StoredCredential, GitHubAccountError> parse_stored_credential(
    std::string_view text);

// The compact JSON text; ResponseInvalid when a text of the credential is not UTF-8.
[[nodiscard]] std::expected<support::SecretBuffer, GitHubAccountError> serialize_stored_credential(
    const StoredCredential& credential);

// The rule a credential must pass before it is used or first saved: version 1, a login of 1 to
// 100 bytes, tokens that pass valid_token. The expiry values are not checked. A failure is
// StoredCredentialInvalid.
[[nodiscard]] std::expected<void, GitHubAccountError> validate_stored_credential(
    const StoredCredential& credential);

}  // namespace kestravon::github_account
