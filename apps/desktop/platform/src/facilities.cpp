/*
 * Turns a facility error into one line for the user: a fixed phrase chosen by kind, followed by
 * the system's description if there is one.
 */
#include "kestravon/platform/facilities.h"

#include <fmt/format.h>

namespace kestravon::platform {

std::string platform_error_text(const PlatformError& error) {
    // Stays in use for a value outside the enumeration, so the text is never empty.
    std::string_view what = "the desktop facility failed";
    switch (error.kind) {
        case PlatformErrorKind::ClipboardUnavailable:
            what = "the clipboard is unavailable";
            break;
        case PlatformErrorKind::OpenFailed:
            what = "the default application could not be started";
            break;
        case PlatformErrorKind::RevealFailed:
            what = "the file manager could not show the file";
            break;
        case PlatformErrorKind::PickerFailed:
            what = "the folder picker failed";
            break;
        case PlatformErrorKind::TrayFailed:
            what = "the tray icon could not be changed";
            break;
        case PlatformErrorKind::RestartFailed:
            what = "the application could not restart";
            break;
    }
    // With detail "no display" a clipboard error reads "the clipboard is unavailable: no display";
    // without detail the colon is left out too.
    return error.detail.empty() ? std::string(what) : fmt::format("{}: {}", what, error.detail);
}

}  // namespace kestravon::platform
