/*
 * Checks the form of token text and reads the clock as whole Unix seconds, refusing a time before
 * 1970.
 */
#include "kestravon/github_account/token.h"

#include <chrono>

namespace kestravon::github_account {

bool valid_token(std::string_view text) {
    if (text.empty() || text.size() > 4096) {
        return false;
    }
    for (char c : text) {
        // Where char is signed, a byte such as 0xC3 is negative and would count as a control byte
        // without the cast.
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) {
            return false;
        }
    }
    return true;
}

std::expected<std::uint64_t, GitHubAccountError> unix_time(const support::Clock& clock) {
    auto since_epoch = clock.unix_now().time_since_epoch();
    // Tested before rounding: duration_cast truncates toward zero, so half a second before 1970
    // would pass as 0.
    if (since_epoch < support::Clock::Unix::duration::zero()) {
        return std::unexpected(GitHubAccountError::Kind::ResponseInvalid);
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace kestravon::github_account
