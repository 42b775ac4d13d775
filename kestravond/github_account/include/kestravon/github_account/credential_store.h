// Where the connector keeps the stored credential: the keychain item of its JSON text.
//
// The operations are synchronous and may block (a keyring can ask its user to unlock it); the
// connector calls them on its blocking pool.
#pragma once

#include <expected>
#include <string_view>

#include "kestravon/github_account/account_error.h"
#include "kestravon/support/secret.h"

namespace kestravon::github_account {

class GitHubCredentialStore {
  public:
    GitHubCredentialStore() = default;
    GitHubCredentialStore(const GitHubCredentialStore&) = delete;
    GitHubCredentialStore& operator=(const GitHubCredentialStore&) = delete;
    virtual ~GitHubCredentialStore() = default;

    // Adds the item or replaces its value.
    [[nodiscard]] virtual std::expected<void, GitHubAccountError> save(std::string_view text) = 0;
    // The item's value; no item is SignInRequired.
    [[nodiscard]] virtual std::expected<support::SecretBuffer, GitHubAccountError> load() = 0;
    // Deletes the item; an absent item counts as deleted.
    [[nodiscard]] virtual std::expected<void, GitHubAccountError> clear() = 0;
    // Writes, reads back and deletes a throw-away item, to learn whether saving can work.
    [[nodiscard]] virtual std::expected<void, GitHubAccountError> probe() = 0;
};

}  // namespace kestravon::github_account
