// Keeping a process's secrets out of core files.
//
// A process that holds the GitHub token calls forbid_core_dumps() once at its start. It marks
// the process not dumpable: a crash writes no core, and a process of the same user cannot
// attach to it or read its memory (no gcore). It also lowers the soft core size limit to zero.
// The first ends when a child execs a program; the second is inherited by every child, so no
// program the process starts (git, git-lfs, Git's credential cache, which receive the token)
// writes a core unless it raises its own limit, which none of them does. The hard limit stays
// as it was: the user's own programs that the process starts (an editor, a file manager) may
// raise their soft limit again, as they could have without us.
//
// A process that is not dumpable is one that other processes of the user cannot identify: the
// desktop's portal opens /proc/<pid>/root to tell a sandboxed caller from a host one, and
// refuses a caller whose root it cannot open. DumpableWhileShown lifts the mark for the time a
// dialog of that portal is open.
#pragma once

#include <expected>

#include "kestravon/support/os_error.h"

namespace kestravon::support {

// Async-signal-safe: it may run between fork and exec.
[[nodiscard]] std::expected<void, OsError> forbid_core_dumps();

// For its life the process is dumpable, if it was not when the guard was made, and not dumpable
// again when it goes. The soft core limit stays at zero, so a crash meanwhile still writes no
// core; a process of the same user may attach meanwhile, which is why it is kept to the time a
// dialog is shown. Made and destroyed on one thread; guards nest.
class DumpableWhileShown {
  public:
    DumpableWhileShown();
    DumpableWhileShown(const DumpableWhileShown&) = delete;
    DumpableWhileShown& operator=(const DumpableWhileShown&) = delete;
    ~DumpableWhileShown();

  private:
    bool lifted_ = false;
};

}  // namespace kestravon::support
