/*
 * Shows a file in the desktop's file manager, or opens the file's folder when that does not work.
 * reveal() first asks the file manager over the session bus through show_items; a false answer,
 * whatever its reason, leads to the fallback opener. Only a failure of the fallback reaches the
 * caller, as RevealFailed.
 */
#include <gio/gio.h>

#include "glib_handles.h"
#include "kestravon/platform/linux.h"

namespace kestravon::platform {
namespace {

// A file manager that is slow to answer (or hangs) must not hold the main thread for long.
constexpr gint kShowItemsTimeoutMs = 5000;

class FileManagerRevealer final : public Revealer {
  public:
    explicit FileManagerRevealer(Opener& fallback) : fallback_(fallback) {}

    PlatformResult<> reveal(const std::filesystem::path& path) override {
        if (show_items(path)) {
            return {};
        }
        if (auto opened = fallback_.open_path(path.parent_path()); !opened) {
            return std::unexpected(PlatformError{PlatformErrorKind::RevealFailed,
                                                 platform_error_text(opened.error())});
        }
        return {};
    }

  private:
    static bool show_items(const std::filesystem::path& path) {
        GError* error = nullptr;
        detail::GObjectPtr<GDBusConnection> bus(
            g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
        if (!bus) {
            // The message is dropped: without a session bus the fallback still has its turn.
            detail::take_message(error);
            return false;
        }
        detail::GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
        detail::GCharPtr uri(g_file_get_uri(file.get()));
        // The "^as" format reads strings up to a null pointer, hence the last element.
        const gchar* uris[] = {uri.get(), nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &error);
        if (reply == nullptr) {
            detail::take_message(error);
            return false;
        }
        g_variant_unref(reply);
        return true;
    }

    // Borrowed, so the opener must outlive this object.
    Opener& fallback_;
};

}  // namespace

std::unique_ptr<Revealer> make_file_manager_revealer(Opener& fallback) {
    return std::make_unique<FileManagerRevealer>(fallback);
}

}  // namespace kestravon::platform
