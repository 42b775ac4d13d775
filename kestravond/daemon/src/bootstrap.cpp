/*
 * Loads the 64-digit hex token from a credential store or, when the store holds none, draws 32
 * random bytes and saves their hex form. A new token is returned only after the save has
 * succeeded, so a failed save ends in an error and not in a token the store does not hold.
 * LocalToken later compares a presented token with the held one without stopping at the first
 * difference.
 */
#include "kestravon/daemon/bootstrap.h"

#include <array>
#include <cstdint>

#include "kestravon/support/ascii.h"
#include "kestravon/support/entropy.h"
#include "kestravon/support/try.h"

namespace kestravon::daemon {
namespace {

// Two hex digits for each of the 32 bytes drawn in load_or_create_token.
constexpr std::size_t kTokenLength = 64;

// Keeps the compiler from seeing through a value, so the comparison loop cannot be turned into
// one that stops early.
inline unsigned barrier(unsigned value) {
    // The template is empty and adds no instruction; the "+r" operand makes the compiler assume
    // that the value was read and changed here.
    asm volatile("" : "+r"(value));
    return value;
}

}  // namespace

const char* message(BootstrapError error) {
    switch (error) {
        case BootstrapError::CredentialStorageUnavailable:
            return "OS credential storage is unavailable";
        case BootstrapError::InvalidStoredToken:
            return "stored daemon credential is invalid";
        case BootstrapError::RandomnessUnavailable:
            return "secure random source is unavailable";
    }
    return "secure random source is unavailable";
}

const char* debug(BootstrapError error) {
    switch (error) {
        case BootstrapError::CredentialStorageUnavailable:
            return "CredentialStorageUnavailable";
        case BootstrapError::InvalidStoredToken:
            return "InvalidStoredToken";
        case BootstrapError::RandomnessUnavailable:
            return "RandomnessUnavailable";
    }
    return "RandomnessUnavailable";
}

RandomSource system_random_source() {
    return [](std::span<unsigned char> out) { return support::entropy::fill(out).has_value(); };
}

// A missing token or one of another length fails at once, which also keeps both indexes of the
// loop in range.
bool LocalToken::matches(std::optional<std::string_view> presented) const {
    if (!presented || presented->size() != kTokenLength || text_.size() != kTokenLength) {
        return false;
    }
    std::string_view held = text_.view();
    unsigned difference = 0;
    for (std::size_t i = 0; i < kTokenLength; ++i) {
        // XOR gives zero only for equal bytes and OR keeps any bit that ever differed: 'a' against
        // 'c' gives 0x61 ^ 0x63 = 0x02, so the result stays nonzero to the end.
        unsigned pair = barrier(static_cast<unsigned char>(held[i]) ^
                                static_cast<unsigned char>((*presented)[i]));
        difference = barrier(difference | pair);
    }
    return barrier(difference) == 0;
}

std::expected<std::optional<support::SecretBuffer>, BootstrapError> MemoryCredentialStore::load() {
    auto guard = stored_.lock();
    if (!guard) {
        return std::unexpected(BootstrapError::CredentialStorageUnavailable);
    }
    // An empty slot is a success without a value, which leads load_or_create_token to make a
    // token; an error would stop it.
    if (!**guard) {
        return std::optional<support::SecretBuffer>();
    }
    return std::optional<support::SecretBuffer>((**guard)->duplicate());
}

std::expected<void, BootstrapError> MemoryCredentialStore::save(std::string_view token) {
    // Copied before the lock is taken, so an exception while copying leaves the stored token
    // untouched.
    support::SecretBuffer copy(token);
    auto guard = stored_.lock();
    if (!guard) {
        return std::unexpected(BootstrapError::CredentialStorageUnavailable);
    }
    **guard = std::move(copy);
    return {};
}

std::expected<LocalToken, BootstrapError> load_or_create_token(CredentialStore& store,
                                                               const RandomSource& random) {
    KESTRAVON_TRY(stored, store.load());
    if (*stored) {
        std::string_view text = (*stored)->view();
        // A malformed stored token is reported and left in place, not replaced by a new one.
        if (text.size() != kTokenLength) {
            return std::unexpected(BootstrapError::InvalidStoredToken);
        }
        for (char c : text) {
            if (!support::is_hex_digit(c)) {
                return std::unexpected(BootstrapError::InvalidStoredToken);
            }
        }
        return LocalToken(text);
    }
    std::array<unsigned char, 32> bytes{};
    if (!random(bytes)) {
        return std::unexpected(BootstrapError::RandomnessUnavailable);
    }
    support::SecretBuffer text(support::entropy::to_hex(bytes));
    bytes.fill(0);
    KESTRAVON_TRY(store.save(text.view()));
    return LocalToken(text.view());
}

}  // namespace kestravon::daemon
