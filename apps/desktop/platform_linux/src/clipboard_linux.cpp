/*
 * Puts text on the desktop's CLIPBOARD selection through GTK. When there is no clipboard,
 * write_text reports ClipboardUnavailable and writes nothing.
 */
#include "kestravon/platform_linux/facilities.h"

namespace kestravon::platform_linux {
namespace {

class GtkClipboardFacility final : public platform::Clipboard {
  public:
    platform::PlatformResult<> write_text(std::string_view text) override {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (clipboard == nullptr) {
            return std::unexpected(
                platform::PlatformError{platform::PlatformErrorKind::ClipboardUnavailable, {}});
        }
        // The length is passed along because a string_view need not end in a null character.
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        return {};
    }
};

}  // namespace

std::unique_ptr<platform::Clipboard> make_gtk_clipboard() {
    return std::make_unique<GtkClipboardFacility>();
}

}  // namespace kestravon::platform_linux
