// The token-guarded loopback TCP endpoint.
//
// Each connection carries one request line and gets one reply line. A request is served only
// when its version is 1 (tested first) and it carries the daemon's token; the operation then
// runs as dispatch() runs it, except that a sync_now waits for its journal commit without
// holding one of the daemon's threads. Reading and parsing the request has 5 seconds and
// 65,536 bytes (line feed included); past either, and for any unreadable line or service
// failure, the reply is 400 "invalid_request". A reply of 65,536 bytes or more becomes 413
// "response_too_large".
// At most 16 connections are served at once: a surplus connection, like one from a peer that
// is not loopback, is closed without a reply. After the reply the server shuts down its sending
// direction and drains what the client still sends for a moment, so that closing never resets
// the connection before the client has read its reply.
//
// Only serve_forever's end is fatal to the daemon, and only for an accept failure that is not
// transient (see accept_backoff.h); every failure inside a connection stays there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "kestravon/daemon/daemon_error.h"
#include "kestravon/daemon/service.h"
#include "kestravon/ipc/protocol.h"
#include "kestravon/support/asio.h"

namespace kestravon::daemon {

inline constexpr std::size_t kMaxConnections = 16;
inline constexpr std::size_t kReaderBufferBytes = 8192;
inline constexpr std::size_t kMaxRequestLineBytes = 65536;
inline constexpr std::size_t kMaxReplyBytes = 65535;
inline constexpr std::chrono::seconds kRequestTimeLimit{5};

// A counting semaphore taken without waiting; a permit returns when dropped.
class ConnectionPermits : public std::enable_shared_from_this<ConnectionPermits> {
  public:
    class Permit {
      public:
        explicit Permit(std::shared_ptr<ConnectionPermits> owner) : owner_(std::move(owner)) {}
        Permit(Permit&&) noexcept = default;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        Permit& operator=(Permit&&) = delete;
        ~Permit() {
            if (owner_) {
                owner_->available_.fetch_add(1);
            }
        }

      private:
        std::shared_ptr<ConnectionPermits> owner_;
    };

    explicit ConnectionPermits(std::size_t count) : available_(count) {}
    [[nodiscard]] std::optional<Permit> try_acquire();
    [[nodiscard]] std::size_t available() const { return available_.load(); }

  private:
    std::atomic<std::size_t> available_;
};

// The framing of one request line, fed byte by byte: a line is complete at its line feed, and
// 65,536 bytes without one are refused at once, without waiting for more.
class RequestLine {
  public:
    enum class Progress { NeedMore, Complete, TooLong };
    RequestLine() { bytes_.reserve(512); }
    Progress push(char byte);
    [[nodiscard]] const std::string& bytes() const { return bytes_; }

  private:
    std::string bytes_;
};

// The reply's JSON text, or the 413 reply when it is too long; Serialization when neither can
// be rendered.
[[nodiscard]] std::expected<std::string, DaemonError> render_reply(const ipc::RpcResponse& reply);

class DaemonServer {
  public:
    [[nodiscard]] static std::expected<DaemonServer, DaemonError> bind_loopback_only(
        asio::io_context& context, const asio::ip::tcp::endpoint& address,
        std::shared_ptr<Service> service);

    [[nodiscard]] std::expected<asio::ip::tcp::endpoint, DaemonError> endpoint() const;
    [[nodiscard]] std::shared_ptr<Service> service_for_broker() const { return service_; }

    // Runs the accept loop; completes only with the accept failure that ended it.
    [[nodiscard]] static asio::awaitable<DaemonError> serve_forever(DaemonServer server);

  private:
    DaemonServer(asio::ip::tcp::acceptor listener, std::shared_ptr<Service> service)
        : listener_(std::move(listener)),
          service_(std::move(service)),
          permits_(std::make_shared<ConnectionPermits>(kMaxConnections)) {}

    asio::ip::tcp::acceptor listener_;
    std::shared_ptr<Service> service_;
    std::shared_ptr<ConnectionPermits> permits_;
};

// Serves the one request of an accepted connection.
[[nodiscard]] asio::awaitable<std::expected<void, DaemonError>> handle_connection(
    asio::ip::tcp::socket socket, std::shared_ptr<Service> service);

}  // namespace kestravon::daemon
