// Start-up and serving of kestravond.
//
// run_daemon is the whole program: resolve the data root, secure it (0700, no symbolic link),
// remove a stale endpoint file, open the journal "state.sqlite3", make a fresh token in an
// empty in-memory store, create the service and hand unfinished jobs to its (inert) recovery
// queue, bind 127.0.0.1 on a free port, bind the broker socket, publish the endpoint file and
// serve until accepting a TCP connection fails. The first failure prints "Error: " and its
// debug form on standard error and ends the process with status 1. Nothing else is ever
// printed, and nothing is cleaned up at the end.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "kestravon/daemon/bootstrap.h"
#include "kestravon/daemon/daemon_error.h"
#include "kestravon/daemon/io_error.h"
#include "kestravon/daemon/service.h"
#include "kestravon/daemon/tcp_server.h"
#include "kestravon/journal/repository.h"
#include "kestravon/support/asio.h"

namespace kestravon::daemon {

inline constexpr const char* kJournalFileName = "state.sqlite3";

[[nodiscard]] std::expected<journal::Journal, DaemonError> open_journal(
    const std::filesystem::path& path);

struct StartedDaemon {
    DaemonServer server;
    LocalToken token;
};

// Token, service, recovery hand-over and the bound loopback listener.
[[nodiscard]] std::expected<StartedDaemon, DaemonError> start_daemon(
    asio::io_context& context, journal::Journal journal, std::shared_ptr<RecoveryQueue> recovery,
    CredentialStore& store);

// start_daemon over a new, empty in-memory store; the returned token and the store are dropped,
// so the service holds the only copy of the token.
[[nodiscard]] std::expected<DaemonServer, DaemonError> start_desktop_daemon(
    asio::io_context& context, journal::Journal journal, std::shared_ptr<RecoveryQueue> recovery);

// A failure of start-up: a system I/O error printed as it is, or a DaemonError.
using StartupError = std::variant<IoError, DaemonError>;
[[nodiscard]] std::string debug(const StartupError& error);

// The program: returns only when start-up fails (with the exit status) or serving ends.
[[nodiscard]] int run_daemon();

}  // namespace kestravon::daemon
