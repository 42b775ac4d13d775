/*
 * Puts text on the desktop clipboard through GTK, handing callers the facility only as the
 * Clipboard interface.
 */
#include "kestravon/platform/linux.h"

namespace kestravon::platform {
namespace {

class GtkClipboardFacility final : public Clipboard {
  public:
    PlatformResult<> write_text(std::string_view text) override {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (clipboard == nullptr) {
            return std::unexpected(PlatformError{PlatformErrorKind::ClipboardUnavailable, {}});
        }
        // The length is passed explicitly because a string_view need not end in a null byte; GTK
        // keeps its own copy.
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        return {};
    }
};

}  // namespace

std::unique_ptr<Clipboard> make_gtk_clipboard() {
    return std::make_unique<GtkClipboardFacility>();
}

}  // namespace kestravon::platform
