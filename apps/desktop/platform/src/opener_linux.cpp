/*
 * Opens addresses and paths with the desktop's default handler through GIO. open_path turns the
 * path into a file address and hands it to open_url, so both report a failed launch as OpenFailed
 * with GLib's message.
 */
#include <gio/gio.h>

#include "glib_handles.h"
#include "kestravon/platform/linux.h"

namespace kestravon::platform {
namespace {

class GioOpener final : public Opener {
  public:
    PlatformResult<> open_url(std::string_view url) override {
        // GIO takes a null-terminated string, which a string_view does not promise.
        const std::string text(url);
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
            return std::unexpected(
                PlatformError{PlatformErrorKind::OpenFailed, detail::take_message(error)});
        }
        return {};
    }

    PlatformResult<> open_path(const std::filesystem::path& path) override {
        detail::GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
        detail::GCharPtr uri(g_file_get_uri(file.get()));
        return open_url(uri.get());
    }
};

}  // namespace

std::unique_ptr<Opener> make_gio_opener() {
    return std::make_unique<GioOpener>();
}

}  // namespace kestravon::platform
