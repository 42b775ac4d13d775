// Keeping a process's secrets out of core files.
//
// A process that holds the GitHub token calls forbid_core_dumps() once at its start. It marks
// the process not dumpable: a crash writes no core, and a process of the same user cannot
// attach to it or read its memory (no gcore). It also sets the core size limit to zero, soft
// and hard. The first ends when a child execs a program; the second is inherited by every
// child, and only a privileged process could raise it again, so no program the process starts
// (git, git-lfs, Git's credential cache, which receive the token) writes a core either.
#pragma once

#include <expected>

#include "kestravon/support/os_error.h"

namespace kestravon::support {

// Async-signal-safe: it may run between fork and exec.
[[nodiscard]] std::expected<void, OsError> forbid_core_dumps();

}  // namespace kestravon::support
