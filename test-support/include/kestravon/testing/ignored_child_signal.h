// A process that ignores SIGCHLD, as some host processes do, for the length of a scope.
#pragma once

#include <signal.h>

namespace kestravon::testing {

// While it lives, this process ignores SIGCHLD: the system then reaps children by itself and
// a wait for one of them fails.
class IgnoredChildSignal {
  public:
    IgnoredChildSignal() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGCHLD, &ignore, &previous_);
    }
    ~IgnoredChildSignal() { ::sigaction(SIGCHLD, &previous_, nullptr); }
    IgnoredChildSignal(const IgnoredChildSignal&) = delete;
    IgnoredChildSignal& operator=(const IgnoredChildSignal&) = delete;

  private:
    struct sigaction previous_ {};
};

}  // namespace kestravon::testing
