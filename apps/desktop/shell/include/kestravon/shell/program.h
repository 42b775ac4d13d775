// The desktop program's start, shared by kestravon-desktop and its test host: resolve the data
// root, register the shared state, build the context on a thread with an 8 MiB stack, and run
// the window shell with the setup hook.
//
// Fatal failures print "<message>: <cause>" on standard error and answer exit status 101.
#pragma once

#include "kestravon/shell/embedded_assets.h"
#include "kestravon/shell/shell_settings.h"

namespace kestravon::shell {

// `assets` are the page's files; only the start-up benchmark hands the test host others.
[[nodiscard]] int run_program(int argc, char** argv, ShellSettings settings,
                              EmbeddedAssetTable assets = embedded_web_files());

}  // namespace kestravon::shell
