#include "kestravon/github_account/secret_service_backend.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace kestravon::github_account {
namespace {

// The items of this program, told apart by service and account as keychain items are.
const SecretSchema* item_schema() {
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
        const std::string s(service);
        const std::string a(account);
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
            return KeychainStatus::ItemNotFound;
        }
        gsize length = 0;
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
        return removed ? KeychainStatus::Success : KeychainStatus::ItemNotFound;
    }
};

}  // namespace

std::shared_ptr<KeychainBackend> make_secret_service_backend() {
    return std::make_shared<SecretServiceBackend>();
}

}  // namespace kestravon::github_account
