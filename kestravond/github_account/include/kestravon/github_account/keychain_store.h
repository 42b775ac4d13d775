// The credential store over the platform keychain.
//
// The credential lives in one generic-password item (service "org.kestravon.github-account",
// account "active-user") whose value is the stored credential's JSON text. The keychain is
// reached through a KeychainBackend of three operations, each answering a KeychainStatus;
// PlatformGitHubCredentialStore builds save, load, clear and the storage probe on them and
// maps every status by the table of keychain_result(). On Linux the backend is the Secret
// Service (secret_service_backend.h); tests script a fake.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "kestravon/github_account/account_error.h"
#include "kestravon/github_account/credential_store.h"
#include "kestravon/support/secret.h"

namespace kestravon::github_account {

inline constexpr std::string_view kCredentialService = "org.kestravon.github-account";
inline constexpr std::string_view kCredentialAccount = "active-user";
inline constexpr std::string_view kProbeService = "org.kestravon.credential-storage-probe";

// What a keychain operation answered.
enum class KeychainStatus {
    Success,
    ItemNotFound,
    MissingEntitlement,     // the program may not use this keychain
    InteractionNotAllowed,  // the keychain is locked and may not ask its user now
    AuthenticationFailed,   // the user could not unlock it
    UserCancelled,          // the user dismissed the unlock prompt
    Other,
};

class KeychainBackend {
  public:
    KeychainBackend() = default;
    KeychainBackend(const KeychainBackend&) = delete;
    KeychainBackend& operator=(const KeychainBackend&) = delete;
    virtual ~KeychainBackend() = default;

    // Adds the item of this service and account, or replaces its value.
    [[nodiscard]] virtual KeychainStatus add_or_update(std::string_view service,
                                                       std::string_view account,
                                                       std::string_view value) = 0;
    // Appends the item's value to `value` (only on Success).
    [[nodiscard]] virtual KeychainStatus copy(std::string_view service, std::string_view account,
                                              support::SecretBuffer& value) = 0;
    [[nodiscard]] virtual KeychainStatus remove(std::string_view service,
                                                std::string_view account) = 0;
};

enum class KeychainOperation { Save, Load, Clear, Probe };

// The status table: Success succeeds everywhere; ItemNotFound is StorageUnavailable for save
// and the probe, SignInRequired for load and success for clear; the other statuses map alike
// for every operation.
[[nodiscard]] std::expected<void, GitHubAccountError> keychain_result(KeychainOperation operation,
                                                                      KeychainStatus status);

class PlatformGitHubCredentialStore final : public GitHubCredentialStore {
  public:
    explicit PlatformGitHubCredentialStore(std::shared_ptr<KeychainBackend> backend)
        : backend_(std::move(backend)) {}

    [[nodiscard]] std::expected<void, GitHubAccountError> save(std::string_view text) override;
    // A value that is not UTF-8 is wiped and StoredCredentialInvalid.
    [[nodiscard]] std::expected<support::SecretBuffer, GitHubAccountError> load() override;
    [[nodiscard]] std::expected<void, GitHubAccountError> clear() override;
    // 32 random bytes under "preflight-<16 hex digits>" of the probe service: written, read
    // back and deleted. A failed write ends the probe at once; a failed delete overrides what
    // the read gave; bytes read back that differ from those written are StorageUnavailable.
    [[nodiscard]] std::expected<void, GitHubAccountError> probe() override;

  private:
    std::shared_ptr<KeychainBackend> backend_;
};

}  // namespace kestravon::github_account
