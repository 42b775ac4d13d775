/*
 * Keeps the GitHub credential as one item in a platform keychain, reached through a backend that
 * answers each call with a KeychainStatus. Every such status passes through keychain_result, which
 * turns it into success or an account error according to the operation that asked. Loading also
 * rejects text that is not UTF-8, and a probe takes a throwaway item with a random account name
 * through write, read and removal.
 */
#include "kestravon/github_account/keychain_store.h"

#include <array>
#include <span>
#include <string>

#include "kestravon/domain/utf8.h"
#include "kestravon/support/entropy.h"
#include "kestravon/support/try.h"

namespace kestravon::github_account {

std::expected<void, GitHubAccountError> keychain_result(KeychainOperation operation,
                                                        KeychainStatus status) {
    using Kind = GitHubAccountError::Kind;
    switch (status) {
        case KeychainStatus::Success:
            return {};
        // A missing item means something different to each operation: loading finds nobody signed
        // in, clearing already has what it wants, while a save or a probe that cannot find its
        // item has met a store that does not work.
        case KeychainStatus::ItemNotFound:
            switch (operation) {
                case KeychainOperation::Load:
                    return std::unexpected(Kind::SignInRequired);
                case KeychainOperation::Clear:
                    return {};
                case KeychainOperation::Save:
                case KeychainOperation::Probe:
                    return std::unexpected(Kind::StorageUnavailable);
            }
            break;
        case KeychainStatus::MissingEntitlement:
            return std::unexpected(Kind::StorageEntitlementMissing);
        case KeychainStatus::InteractionNotAllowed:
            return std::unexpected(Kind::StorageInteractionRequired);
        case KeychainStatus::AuthenticationFailed:
            return std::unexpected(Kind::StorageAuthenticationFailed);
        case KeychainStatus::UserCancelled:
            return std::unexpected(Kind::StorageUserCancelled);
        case KeychainStatus::Other:
            break;
    }
    return std::unexpected(Kind::StorageUnavailable);
}

std::expected<void, GitHubAccountError> PlatformGitHubCredentialStore::save(std::string_view text) {
    return keychain_result(KeychainOperation::Save,
                           backend_->add_or_update(kCredentialService, kCredentialAccount, text));
}

std::expected<support::SecretBuffer, GitHubAccountError> PlatformGitHubCredentialStore::load() {
    support::SecretBuffer value;
    auto status = backend_->copy(kCredentialService, kCredentialAccount, value);
    KESTRAVON_TRY(keychain_result(KeychainOperation::Load, status));
    if (!domain::utf8::is_valid(value.view())) {
        value.clear();
        return std::unexpected(GitHubAccountError::Kind::StoredCredentialInvalid);
    }
    return value;
}

std::expected<void, GitHubAccountError> PlatformGitHubCredentialStore::clear() {
    return keychain_result(KeychainOperation::Clear,
                           backend_->remove(kCredentialService, kCredentialAccount));
}

std::expected<void, GitHubAccountError> PlatformGitHubCredentialStore::probe() {
    std::array<unsigned char, 32> random{};
    if (!support::entropy::fill(random)) {
        return std::unexpected(GitHubAccountError::Kind::StorageUnavailable);
    }
    // Eight random bytes, written as hex digits, name the item, so that probes running side by
    // side do not overwrite or remove each other's.
    const std::string account =
        "preflight-" + support::entropy::to_hex(std::span<const unsigned char>(random).first(8));
    support::SecretBuffer written(
        std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
    // The bytes now live on in written alone, so the stack copy is wiped before any step that can
    // return early.
    support::wipe_bytes(random.data(), random.size());

    KESTRAVON_TRY(keychain_result(KeychainOperation::Probe,
                                  backend_->add_or_update(kProbeService, account, written.view())));
    support::SecretBuffer read;
    auto read_result =
        keychain_result(KeychainOperation::Probe, backend_->copy(kProbeService, account, read));
    // Removal comes before the read result is looked at, so that a failed read does not leave the
    // probe item behind.
    auto removed =
        keychain_result(KeychainOperation::Probe, backend_->remove(kProbeService, account));
    if (!removed) {
        return removed;
    }
    if (!read_result) {
        return read_result;
    }
    // A store that reports success but hands back other bytes also fails the probe.
    if (read.size() != written.size() ||
        !support::constant_time_equal(read.view(), written.view())) {
        return std::unexpected(GitHubAccountError::Kind::StorageUnavailable);
    }
    return {};
}

}  // namespace kestravon::github_account
