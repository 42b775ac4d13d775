/*
 * Asks the desktop's file manager to show a file and falls back to opening the folder that holds
 * it. show_items makes the D-Bus call and answers only yes or no; on no, reveal() passes the
 * parent folder to the fallback opener. The caller sees an error only when the fallback fails too.
 */
#include <gio/gio.h>

#include "glib_handles.h"
#include "kestravon/platform_linux/facilities.h"

namespace kestravon::platform_linux {
namespace {

// A file manager that is slow to answer (or hangs) must not hold the main thread for long.
constexpr gint kShowItemsTimeoutMs = 5000;

class FileManagerRevealer final : public platform::Revealer {
  public:
    explicit FileManagerRevealer(platform::Opener& fallback) : fallback_(fallback) {}

    platform::PlatformResult<> reveal(const std::filesystem::path& path) override {
        if (show_items(path)) {
            return {};
        }
        // For /a/b.txt this opens /a, without the file being picked out.
        if (auto opened = fallback_.open_path(path.parent_path()); !opened) {
            return std::unexpected(
                platform::PlatformError{platform::PlatformErrorKind::RevealFailed,
                                        platform::platform_error_text(opened.error())});
        }
        return {};
    }

  private:
    static bool show_items(const std::filesystem::path& path) {
        GError* error = nullptr;
        // The session connection is shared within the process; the handle gives up only the
        // reference obtained here.
        detail::GObjectPtr<GDBusConnection> bus(
            g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
        if (!bus) {
            // Called to free the error; its message is not used, since the fallback decides the
            // result.
            detail::take_message(error);
            return false;
        }
        detail::GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
        detail::GCharPtr uri(g_file_get_uri(file.get()));
        const gchar* uris[] = {uri.get(), nullptr};
        // The call consumes the floating variant made for its arguments, so only the reply is left
        // to release.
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

    platform::Opener& fallback_;
};

}  // namespace

std::unique_ptr<platform::Revealer> make_file_manager_revealer(platform::Opener& fallback) {
    return std::make_unique<FileManagerRevealer>(fallback);
}

}  // namespace kestravon::platform_linux
