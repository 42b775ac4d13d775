/*
 * Stores, looks up and removes secrets through libsecret, finding each item by its service and
 * account attributes. An error from one of these three calls is translated by status_of. A look-up
 * or removal that ends empty-handed without an error goes on to locked, which decides whether the
 * item is absent or the keyring needs its user. The calls are synchronous and can block while the
 * user answers a prompt.
 */
#include "kestravon/github_account/secret_service_backend.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace kestravon::github_account {
namespace {

// The items of this program, told apart by service and account as keychain items are.
const SecretSchema* item_schema() {
    // Static because libsecret is handed its address again and again; the entry with a null name
    // ends the attribute list. With SECRET_SCHEMA_NONE the schema name takes part in matching, so
    // changing the name would hide items already stored.
    static const SecretSchema schema = {
        "org.kestravon.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

struct ErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
using OwnedError = std::unique_ptr<GError, ErrorDeleter>;

struct ValueDeleter {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using OwnedValue = std::unique_ptr<SecretValue, ValueDeleter>;

struct ObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Owned = std::unique_ptr<T, ObjectDeleter>;

// Frees the list together with the reference it holds on each item.
struct ItemListDeleter {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};

struct AttributesDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

// Whether the item, or the default collection that would hold it, is locked. A look-up whose
// unlock prompt was dismissed, or could not be shown at all, finds nothing without an error,
// and a removal removes nothing: the answer is then that the keychain needs its user, not that
// the item is absent. Asks without unlocking anything; a question that fails counts as no.
bool locked(const std::string& service, const std::string& account) {
    GError* raw = nullptr;
    Owned<SecretService> secret_service(
        secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
    OwnedError error(raw);
    if (!secret_service) {
        return false;
    }
    std::unique_ptr<GHashTable, AttributesDeleter> attributes(secret_attributes_build(
        item_schema(), "service", service.c_str(), "account", account.c_str(), nullptr));
    // SECRET_SEARCH_ALL is needed because a search otherwise stops at the first match; with no
    // unlock flag beside it, the search raises no prompt.
    std::unique_ptr<GList, ItemListDeleter> items(secret_service_search_sync(
        secret_service.get(), item_schema(), attributes.get(), SECRET_SEARCH_ALL, nullptr, &raw));
    error.reset(raw);
    // GLib wants the error pointer null on entry to the next call; error now owns what it held.
    raw = nullptr;
    if (error) {
        return false;
    }
    for (GList* item = items.get(); item != nullptr; item = item->next) {
        if (secret_item_get_locked(SECRET_ITEM(item->data)) != FALSE) {
            return true;
        }
    }
    // Items were found and all are unlocked, so a lock does not explain the empty result.
    if (items) {
        return false;
    }
    // A keyring may keep its items out of sight while locked.
    Owned<SecretCollection> collection(secret_collection_for_alias_sync(
        secret_service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    // Takes ownership so that an error is freed; the answer is then false because collection is
    // null.
    error.reset(raw);
    return collection && secret_collection_get_locked(collection.get()) != FALSE;
}

// Needs a non-null error. Codes are unique only within their domain, so both are compared.
KeychainStatus status_of(const GError* error) {
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) {
        return KeychainStatus::UserCancelled;
    }
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
        return KeychainStatus::InteractionNotAllowed;
    }
    if (error->domain == G_DBUS_ERROR &&
        (error->code == G_DBUS_ERROR_ACCESS_DENIED || error->code == G_DBUS_ERROR_AUTH_FAILED)) {
        return KeychainStatus::AuthenticationFailed;
    }
    return KeychainStatus::Other;
}

class SecretServiceBackend final : public KeychainBackend {
  public:
    KeychainStatus add_or_update(std::string_view service, std::string_view account,
                                 std::string_view value) override {
        // The libsecret calls take null-terminated strings, which a string_view does not promise.
        const std::string s(service);
        const std::string a(account);
        // The length is passed explicitly, so the value may hold zero bytes, as the random value
        // of a probe can.
        OwnedValue secret(secret_value_new(value.data(), static_cast<gssize>(value.size()),
                                           "application/octet-stream"));
        GError* raw = nullptr;
        // The item's label is the one text a keyring manager shows for it.
        gboolean stored = secret_password_store_binary_sync(
            item_schema(), SECRET_COLLECTION_DEFAULT, s.c_str(), secret.get(), nullptr, &raw,
            "service", s.c_str(), "account", a.c_str(), nullptr);
        OwnedError error(raw);
        if (error) {
            return status_of(error.get());
        }
        return stored ? KeychainStatus::Success : KeychainStatus::Other;
    }

    KeychainStatus copy(std::string_view service, std::string_view account,
                        support::SecretBuffer& value) override {
        const std::string s(service);
        const std::string a(account);
        GError* raw = nullptr;
        OwnedValue found(secret_password_lookup_binary_sync(
            item_schema(), nullptr, &raw, "service", s.c_str(), "account", a.c_str(), nullptr));
        OwnedError error(raw);
        if (error) {
            return status_of(error.get());
        }
        if (!found) {
            return locked(s, a) ? KeychainStatus::InteractionNotAllowed
                                : KeychainStatus::ItemNotFound;
        }
        gsize length = 0;
        // The bytes belong to found, so they are taken over before it goes out of scope. They are
        // appended, so the caller has to pass an empty buffer, as load and probe do.
        const gchar* bytes = secret_value_get(found.get(), &length);
        value.append(std::string_view(bytes, length));
        return KeychainStatus::Success;
    }

    KeychainStatus remove(std::string_view service, std::string_view account) override {
        const std::string s(service);
        const std::string a(account);
        GError* raw = nullptr;
        gboolean removed = secret_password_clear_sync(item_schema(), nullptr, &raw, "service",
                                                      s.c_str(), "account", a.c_str(), nullptr);
        OwnedError error(raw);
        if (error) {
            return status_of(error.get());
        }
        if (removed != FALSE) {
            return KeychainStatus::Success;
        }
        // Clearing the credential treats ItemNotFound as done, so a lock has to be reported on its
        // own; otherwise a clear could succeed with the item still stored.
        return locked(s, a) ? KeychainStatus::InteractionNotAllowed : KeychainStatus::ItemNotFound;
    }
};

}  // namespace

std::shared_ptr<KeychainBackend> make_secret_service_backend() {
    return std::make_shared<SecretServiceBackend>();
}

}  // namespace kestravon::github_account
