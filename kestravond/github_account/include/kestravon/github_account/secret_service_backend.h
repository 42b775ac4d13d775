// The keychain backend on Linux: the Secret Service (gnome-keyring, KWallet and the like)
// through libsecret.
//
// Each item is found by two attributes, "service" and "account", in the default collection,
// and its value is stored as bytes. Values read are copied straight into a support::SecretBuffer
// and libsecret's own copy is freed with its wiping free. There is no fallback of any kind: with no
// Secret Service reachable every operation answers KeychainStatus::Other.
//
// A locked keyring answers InteractionNotAllowed: a write the keyring refuses as locked, and a
// look-up or removal that finds nothing while the item, or the default collection, is locked
// (the unlock prompt was dismissed or could not be shown; the Secret Service tells the two
// apart to no one). A cancelled call answers UserCancelled.
//
// The calls block (an unlock prompt may wait for its user); call them off the executor.
#pragma once

#include <memory>

#include "kestravon/github_account/keychain_store.h"

namespace kestravon::github_account {

[[nodiscard]] std::shared_ptr<KeychainBackend> make_secret_service_backend();

}  // namespace kestravon::github_account
