// The records the account client exchanges: what it hands to the interface (GitHubAccount,
// GitHubRepository) and what it reads from GitHub's answers.
//
// Reading: keys not listed are ignored; a missing required key or a value of the wrong type
// makes the whole answer invalid (decode gives nothing). An optional key may also be null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/support/json.h"
#include "kestravon/support/secret.h"

namespace kestravon::github_account {

// The signed-in user: {"login", "avatarUrl"}.
struct GitHubAccount {
    std::string login;
    std::string avatar_url;
    // Installations of the App whose repositories are not listed: suspended, or refusing their
    // repository list. Written as "installationsLeftOut" only when there are any.
    std::uint64_t installations_left_out = 0;

    friend bool operator==(const GitHubAccount&, const GitHubAccount&) = default;
};
[[nodiscard]] support::json::Value to_json(const GitHubAccount& account);

// One repository the user can reach: {"id", "installationId", "fullName", "private"}.
struct GitHubRepository {
    std::int64_t id = 0;
    std::int64_t installation_id = 0;  // 0 for a public repository added by name
    std::string full_name;
    bool is_private = false;

    friend bool operator==(const GitHubRepository&, const GitHubRepository&) = default;
};
[[nodiscard]] support::json::Value to_json(const GitHubRepository& repository);

// The answer of the OAuth token endpoint. Its two tokens stay in wiped buffers.
struct TokenResponse {
    std::optional<support::SecretBuffer> access_token;
    std::optional<support::SecretBuffer> refresh_token;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::uint64_t> refresh_token_expires_in;
    std::optional<std::string> error;

    [[nodiscard]] static std::optional<TokenResponse> decode(std::string_view body);
};

// The answer to "user".
struct UserResponse {
    std::string login;
    std::string avatar_url;

    [[nodiscard]] static std::optional<UserResponse> decode(const support::json::Value& value);
};

// One page of the installation listing.
struct InstallationsResponse {
    std::vector<std::int64_t> installation_ids;
    // Those of them with "suspended_at" set.
    std::vector<std::int64_t> suspended_ids;

    [[nodiscard]] static std::optional<InstallationsResponse> decode(
        const support::json::Value& value);
};

struct RepositoryResponse {
    std::int64_t id = 0;
    std::string full_name;
    bool is_private = false;
};

// One page of an installation's repository listing.
struct RepositoriesResponse {
    std::uint64_t total_count = 0;
    std::vector<RepositoryResponse> repositories;

    [[nodiscard]] static std::optional<RepositoriesResponse> decode(
        const support::json::Value& value);
};

}  // namespace kestravon::github_account
