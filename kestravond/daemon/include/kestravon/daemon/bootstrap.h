// The daemon's access token.
//
// load_or_create_token takes the token from a CredentialStore, or makes one from 32 bytes of
// the system's entropy source (64 lower-case hexadecimal digits) and saves it there. The daemon
// hands it an empty MemoryCredentialStore at every start and drops the store once start-up has
// the token, so each process has a fresh token held only in its service's memory: it is never
// written to a file, printed or sent. LocalToken compares a presented token in constant time;
// its memory is wiped when it is dropped.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestravon/support/poison_mutex.h"
#include "kestravon/support/secret.h"

namespace kestravon::daemon {

enum class BootstrapError {
    CredentialStorageUnavailable,
    InvalidStoredToken,
    RandomnessUnavailable,
};

[[nodiscard]] const char* message(BootstrapError error);
[[nodiscard]] const char* debug(BootstrapError error);

// Fills the span with random bytes; false when the source fails. The default is getentropy.
using RandomSource = std::function<bool(std::span<unsigned char>)>;
[[nodiscard]] RandomSource system_random_source();

class LocalToken {
  public:
    explicit LocalToken(std::string_view text) : text_(text) {}
    LocalToken(LocalToken&&) noexcept = default;
    LocalToken& operator=(LocalToken&&) noexcept = default;

    [[nodiscard]] LocalToken copy() const { return LocalToken(text_.view()); }

    // True only for exactly the held 64 bytes; the time taken does not depend on where a
    // difference lies.
    [[nodiscard]] bool matches(std::optional<std::string_view> presented) const;

    // For the process that made the token and for tests; never for logging.
    [[nodiscard]] std::string_view reveal() const { return text_.view(); }

  private:
    support::SecretBuffer text_;
};

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    [[nodiscard]] virtual std::expected<std::optional<support::SecretBuffer>, BootstrapError>
    load() = 0;
    [[nodiscard]] virtual std::expected<void, BootstrapError> save(std::string_view token) = 0;
};

class MemoryCredentialStore final : public CredentialStore {
  public:
    MemoryCredentialStore() = default;
    [[nodiscard]] std::expected<std::optional<support::SecretBuffer>, BootstrapError> load()
        override;
    [[nodiscard]] std::expected<void, BootstrapError> save(std::string_view token) override;

  private:
    support::PoisonMutex<std::optional<support::SecretBuffer>> stored_;
};

[[nodiscard]] std::expected<LocalToken, BootstrapError> load_or_create_token(
    CredentialStore& store, const RandomSource& random = system_random_source());

}  // namespace kestravon::daemon
