// kestravond: takes no arguments and reads no variable but HOME.
#include <csignal>

#include "kestravon/daemon/startup.h"

int main() {
    // A peer that went away must fail our write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return kestravon::daemon::run_daemon();
}
