/*
 * Starts the desktop's default handler for an address or a path through GIO. Paths take the same
 * way as addresses once open_path has converted them, and a failed launch comes back as OpenFailed
 * with GLib's message.
 */
#include <gio/gio.h>

#include "glib_handles.h"
#include "kestravon/platform_linux/facilities.h"

namespace kestravon::platform_linux {
namespace {

class GioOpener final : public platform::Opener {
  public:
    platform::PlatformResult<> open_url(std::string_view url) override {
        const std::string text(url);
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
            return std::unexpected(platform::PlatformError{platform::PlatformErrorKind::OpenFailed,
                                                           detail::take_message(error)});
        }
        return {};
    }

    platform::PlatformResult<> open_path(const std::filesystem::path& path) override {
        // Going through GFile escapes what may not stand in an address: a space in the name
        // becomes %20.
        detail::GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
        detail::GCharPtr uri(g_file_get_uri(file.get()));
        return open_url(uri.get());
    }
};

}  // namespace

std::unique_ptr<platform::Opener> make_gio_opener() {
    return std::make_unique<GioOpener>();
}

}  // namespace kestravon::platform_linux
