// The Linux implementations of the desktop facilities (kestravon/platform/facilities.h), over GIO,
// GTK, D-Bus and the Ayatana indicator. All of them must be used on the main thread after
// gtk_init; the GTK ones need a display. Only the window links them: the command surface and
// its headless driver see the interfaces alone.
//
// - Opener: GIO's default handler for the address (a path becomes its file:// address); GIO
//   starts the handler with an argument vector, never through a shell.
// - Revealer: org.freedesktop.FileManager1.ShowItems on the session bus with the file's
//   address, waiting at most 5 s for the answer; when no file manager answers in time, the
//   file's folder is opened with the opener.
// - FolderPicker: GtkFileChooserNative choosing a folder (the desktop portal when GTK uses
//   one), new folders allowed; it serves the event loop until the user answers. A process that
//   is not dumpable is dumpable while the dialog is open (support/core_dumps.h).
// - Clipboard: GTK's CLIPBOARD selection.
// - Tray: an Ayatana indicator per identifier, whose title carries the text (indicators have
//   no tooltip) and whose menu holds one insensitive item with the same text.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "kestravon/platform/facilities.h"

namespace kestravon::platform_linux {

[[nodiscard]] std::unique_ptr<platform::Opener> make_gio_opener();
// `fallback` must outlive the revealer.
[[nodiscard]] std::unique_ptr<platform::Revealer> make_file_manager_revealer(
    platform::Opener& fallback);
// `parent` may be null; the picker is then not attached to a window.
[[nodiscard]] std::unique_ptr<platform::FolderPicker> make_gtk_folder_picker(GtkWindow* parent);
// The same with the parent looked up each time a dialog is shown (null: none), for a picker
// made before its window.
[[nodiscard]] std::unique_ptr<platform::FolderPicker> make_gtk_folder_picker(
    std::function<GtkWindow*()> parent);
[[nodiscard]] std::unique_ptr<platform::Clipboard> make_gtk_clipboard();
// Destroying the tray removes its icons from the bus.
[[nodiscard]] std::unique_ptr<platform::Tray> make_indicator_tray();

}  // namespace kestravon::platform_linux
