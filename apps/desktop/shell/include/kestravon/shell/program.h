// The desktop program's start, shared by kestravon-desktop and its test host: resolve the data
// root, register the shared state, build the context on a thread with an 8 MiB stack, and run
// the window shell with the setup hook.
//
// Fatal failures print "<message>: <cause>" on standard error and answer exit status 101.
#pragma once

#include "kestravon/shell/shell_settings.h"

namespace kestravon::shell {

[[nodiscard]] int run_program(int argc, char** argv, ShellSettings settings);

}  // namespace kestravon::shell
