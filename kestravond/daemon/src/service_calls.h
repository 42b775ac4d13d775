// Service operations for the two listeners' coroutines, private to the daemon.
#pragma once

#include <expected>
#include <memory>

#include "kestravon/daemon/service.h"
#include "kestravon/ipc/protocol.h"
#include "kestravon/support/asio.h"

namespace kestravon::daemon::detail {

// Carries out one operation as dispatch() does, except that a sync_now waiting for its journal
// commit holds none of the server's threads: its adding turn runs as a handler of the executor
// beneath the coroutine's strand, and the coroutine resumes on its own executor once told. A
// status, restore or activity call runs here, as in dispatch().
[[nodiscard]] asio::awaitable<std::expected<ipc::RpcResponse, ServiceError>> dispatch_in_turn(
    std::shared_ptr<Service> service, ipc::Operation operation);

}  // namespace kestravon::daemon::detail
