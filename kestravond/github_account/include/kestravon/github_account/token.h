// The access token handed to callers, and the rules for token texts and the clock.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

#include "kestravon/github_account/account_error.h"
#include "kestravon/support/clock.h"
#include "kestravon/support/secret.h"

namespace kestravon::github_account {

// A short-lived access token; its buffer is wiped when it is dropped. Move-only.
class GitHubAccessToken {
  public:
    explicit GitHubAccessToken(support::SecretBuffer text) : text_(std::move(text)) {}

    [[nodiscard]] std::string_view text() const { return text_.view(); }

  private:
    support::SecretBuffer text_;
};

// 1 to 4,096 bytes, none of them an ASCII control character, a space or DEL; bytes of 0x80
// and above are allowed.
[[nodiscard]] bool valid_token(std::string_view text);

// The clock's Unix time in whole seconds; a time before 1970 is ResponseInvalid.
[[nodiscard]] std::expected<std::uint64_t, GitHubAccountError> unix_time(
    const support::Clock& clock);

// now + seconds, stopping at the largest 64-bit value.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t now, std::uint64_t seconds) {
    return seconds > UINT64_MAX - now ? UINT64_MAX : now + seconds;
}

}  // namespace kestravon::github_account
