// The desktop program's start with the GTK window as its host: the window's loop is the main
// thread, the facilities are the Linux ones (platform_linux) beside the system's mount table and
// the gio share mounter, and the self-update facility comes from the settings' feed, restarting
// through the window.
#pragma once

#include "kestravon/shell/embedded_assets.h"
#include "kestravon/shell/shell_settings.h"

namespace kestravon::window {

// kestravon-desktop's start (program::run_program with this host); the process's exit status.
// `assets` are the page's files; only the start-up benchmark hands the test host others.
[[nodiscard]] int run_program(int argc, char** argv, shell::ShellSettings settings,
                              shell::EmbeddedAssetTable assets = shell::embedded_web_files());

}  // namespace kestravon::window
