// The owner-only local channel: "desktop-broker.sock" in the data root.
//
// Each connection carries one bare Operation, ending where the client closes its sending
// direction, and gets one bare answer without a line feed: the operation's ResponseBody (status,
// sync_now, activity) or the four bytes "null" (restore, anything unreadable, any service
// failure). Access rests on three things: the 0700 data root, the socket file's mode 0600, and
// the peer's user id, which must be ours (checked from the kernel's credentials of the peer).
// A request is bounded like a TCP request: past 65,536 bytes or 5 seconds before the client
// closes its side, the answer is null. At most 64 connections are served at once; a surplus
// connection is closed unanswered. After the answer the broker shuts down its sending direction
// and drains briefly before closing, so that a client never loses its answer to a reset. Accept
// failures that are transient (accept_backoff.h) are waited out; any other ends the broker alone,
// never the daemon.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>

#include "kestravon/daemon/io_error.h"
#include "kestravon/daemon/service.h"
#include "kestravon/support/asio.h"

namespace kestravon::daemon {

inline constexpr const char* kBrokerSocketName = "desktop-broker.sock";
inline constexpr std::size_t kMaxSocketPathBytes = 103;

struct BrokerLimits {
    std::size_t max_connections = 64;
    std::size_t max_request_bytes = 65536;
    std::chrono::steady_clock::duration time_limit = std::chrono::seconds(5);
};

// Tells whether the broker's accept task still runs.
class BrokerHandle {
  public:
    explicit BrokerHandle(std::shared_ptr<std::atomic<bool>> running)
        : running_(std::move(running)) {}
    [[nodiscard]] bool running() const { return running_->load(); }

  private:
    std::shared_ptr<std::atomic<bool>> running_;
};

namespace unix_broker {

[[nodiscard]] std::expected<BrokerHandle, IoError> bind_owner_only(
    asio::io_context& context, const std::filesystem::path& root, std::shared_ptr<Service> service,
    BrokerLimits limits = {});

}  // namespace unix_broker
}  // namespace kestravon::daemon
