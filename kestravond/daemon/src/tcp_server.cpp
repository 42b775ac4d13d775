/*
 * Accepts loopback TCP connections and answers one request line on each with one reply line.
 * Control goes from serve_forever to a coroutine per connection, which reads the line under a time
 * limit, refuses it or has the service carry it out, and renders and writes the reply. The
 * connections share the service and a count of permits; a permit is taken before the coroutine
 * starts and given back when it ends. Binding comes first, and endpoint() has to be asked before
 * the server is moved into serve_forever.
 */
#include "kestravon/daemon/tcp_server.h"

#include <array>

#include "asio_support.h"
#include "kestravon/daemon/accept_backoff.h"
#include "kestravon/daemon/endpoint.h"
#include "kestravon/support/asio.h"
#include "kestravon/support/try.h"
#include "service_calls.h"

namespace kestravon::daemon {
namespace {

using asio::ip::tcp;
using detail::Deadline;
using detail::use_tuple;

constexpr int kListenBacklog = 128;

std::expected<ipc::RpcRequest, ipc::ReadError> unreadable() {
    return std::unexpected(ipc::ReadError{"request could not be read"});
}

// Reads chunk by chunk until RequestLine reports a whole line. Bytes that follow the newline in
// the same chunk are dropped, so a connection carries a single request. A client that closes
// before sending a newline shows up as a read error, and its partial line is not parsed.
asio::awaitable<std::expected<ipc::RpcRequest, ipc::ReadError>> read_request(
    const std::shared_ptr<tcp::socket>& socket) {
    std::array<char, kReaderBufferBytes> chunk{};
    RequestLine line;
    while (true) {
        auto [ec, count] = co_await socket->async_read_some(asio::buffer(chunk), use_tuple);
        if (ec) {
            co_return unreadable();
        }
        for (std::size_t i = 0; i < count; ++i) {
            switch (line.push(chunk[i])) {
                case RequestLine::Progress::NeedMore:
                    break;
                case RequestLine::Progress::Complete:
                    co_return ipc::read_request(line.bytes());
                case RequestLine::Progress::TooLong:
                    co_return unreadable();
            }
        }
    }
}

// The reply to a request the service is not to carry out: unreadable, of another version, or
// without the right token.
std::optional<ipc::RpcResponse> refusal_for(
    const std::expected<ipc::RpcRequest, ipc::ReadError>& request, const Service& service) {
    using ipc::RpcResponse;
    if (!request) {
        return RpcResponse::error_reply(400, "invalid_request");
    }
    // The version is compared before the token, so a request of another version gets 400 whether
    // or not its token is right.
    if (request->version != ipc::kProtocolVersion) {
        return RpcResponse::error_reply(400, "unsupported_version");
    }
    std::optional<std::string_view> presented;
    if (request->token) {
        presented = *request->token;
    }
    if (!service.token().matches(presented)) {
        return RpcResponse::error_reply(401, "unauthorized");
    }
    return std::nullopt;
}

// Turns a service error of whatever kind into the same 400 reply, so the client is not told which
// one occurred.
ipc::RpcResponse service_reply(std::expected<ipc::RpcResponse, ServiceError> reply) {
    if (!reply) {
        return ipc::RpcResponse::error_reply(400, "invalid_request");
    }
    return std::move(*reply);
}

// The reply to a request that was read (or failed to be read); a sync_now waits for its commit
// without holding a thread.
asio::awaitable<ipc::RpcResponse> reply_in_turn(
    const std::expected<ipc::RpcRequest, ipc::ReadError>& request,
    std::shared_ptr<Service> service) {
    // Nothing reaches the service before this check. It also covers the failed read, which is why
    // the request can be dereferenced below.
    if (auto refused = refusal_for(request, *service)) {
        co_return std::move(*refused);
    }
    co_return service_reply(co_await detail::dispatch_in_turn(service, request->operation));
}

asio::awaitable<void> connection_task(tcp::socket socket, std::shared_ptr<Service> service,
                                      ConnectionPermits::Permit permit) {
    (void)permit;  // held until the task ends
    (void)co_await handle_connection(std::move(socket), std::move(service));
}

}  // namespace

// Takes a permit without a lock and without waiting. A failed exchange reloads current, and the
// loop tests it against zero again, so the count cannot wrap. With one permit left, two callers
// may both read 1; one stores 0, the other reloads 0 and gets nothing. The permit keeps this
// object alive, which therefore has to be owned by a shared_ptr.
std::optional<ConnectionPermits::Permit> ConnectionPermits::try_acquire() {
    std::size_t current = available_.load();
    while (current > 0) {
        if (available_.compare_exchange_weak(current, current - 1)) {
            return Permit(shared_from_this());
        }
    }
    return std::nullopt;
}

// The newline is stored too, and is tested before the length, so a line whose newline is the last
// byte allowed is still complete. The same length without a newline is too long.
RequestLine::Progress RequestLine::push(char byte) {
    bytes_.push_back(byte);
    if (byte == '\n') {
        return Progress::Complete;
    }
    return bytes_.size() >= kMaxRequestLineBytes ? Progress::TooLong : Progress::NeedMore;
}

std::expected<std::string, DaemonError> render_reply(const ipc::RpcResponse& reply) {
    auto text = ipc::write_response(reply);
    if (!text) {
        return std::unexpected(DaemonError(SerializationFailed{}));
    }
    // A reply over the limit is replaced by a short 413 error, so the client still gets valid
    // JSON. The newline that handle_connection adds is not counted here.
    if (text->size() > kMaxReplyBytes) {
        text = ipc::write_response(ipc::RpcResponse::error_reply(413, "response_too_large"));
        if (!text) {
            return std::unexpected(DaemonError(SerializationFailed{}));
        }
    }
    return std::move(*text);
}

// Each step runs only while ec is clear, so the first failure is the one reported. The address is
// then read back from the kernel and checked, which also covers a port of 0, where the kernel
// picks the number.
std::expected<DaemonServer, DaemonError> DaemonServer::bind_loopback_only(
    asio::io_context& context, const tcp::endpoint& address, std::shared_ptr<Service> service) {
    tcp::acceptor listener(context);
    std::error_code ec;
    listener.open(address.protocol(), ec);
    if (!ec) {
        listener.bind(address, ec);
    }
    if (!ec) {
        listener.listen(kListenBacklog, ec);
    }
    if (ec) {
        return std::unexpected(DaemonError(IoError::from_error_code(ec, "listen")));
    }
    auto bound = listener.local_endpoint(ec);
    if (ec) {
        return std::unexpected(DaemonError(IoError::from_error_code(ec, "getsockname")));
    }
    if (!is_loopback(bound.address())) {
        listener.close(ec);
        return std::unexpected(DaemonError(NonLoopbackBinding{}));
    }
    return DaemonServer(std::move(listener), std::move(service));
}

std::expected<tcp::endpoint, DaemonError> DaemonServer::endpoint() const {
    std::error_code ec;
    auto bound = listener_.local_endpoint(ec);
    if (ec) {
        return std::unexpected(DaemonError(IoError::from_error_code(ec, "getsockname")));
    }
    return bound;
}

// Takes the server by value, so the coroutine's frame owns the listener while the loop runs. It
// returns only for an accept error that waiting is not expected to cure.
asio::awaitable<DaemonError> DaemonServer::serve_forever(DaemonServer server) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer backoff(executor);
    while (true) {
        // A fresh strand for each connection keeps its handlers from running at the same time on
        // two worker threads, while different connections still run side by side.
        auto strand = asio::make_strand(executor);
        auto [ec, socket] = co_await server.listener_.async_accept(strand, use_tuple);
        if (ec) {
            if (is_transient_accept_error(ec) || ec == asio::error::would_block ||
                ec == asio::error::try_again) {
                // Without the pause, an accept that fails for want of descriptors would fail again
                // at once and keep a thread spinning.
                backoff.expires_after(kAcceptBackoff);
                (void)co_await backoff.async_wait(use_tuple);
                continue;
            }
            co_return DaemonError(IoError::from_error_code(ec, "accept"));
        }
        std::error_code peer_error;
        auto peer = socket.remote_endpoint(peer_error);
        if (peer_error || !is_loopback(peer.address())) {
            socket.close(peer_error);
            continue;
        }
        auto permit = server.permits_->try_acquire();
        // A connection over the limit is closed without a reply instead of being queued, so the
        // loop does not wait for running connections.
        if (!permit) {
            socket.close(peer_error);
            continue;
        }
        asio::co_spawn(strand,
                       connection_task(std::move(socket), server.service_, std::move(*permit)),
                       detail::EndsOnlyThisConnection{});
    }
}

// GCC 12 sees the frame's allocation inlined here: Asio's frame operator new takes memory from
// aligned_alloc and its operator delete hands it back to free, which the warning cannot follow
// through the recycling allocator in between. A false positive on this one function's frame.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<void, DaemonError>> handle_connection(
    tcp::socket accepted, std::shared_ptr<Service> service) {
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    std::expected<ipc::RpcRequest, ipc::ReadError> request = unreadable();
    {
        // The limit covers reading alone. The scope closes before the reply is made, so a sync_now
        // may wait longer for its commit.
        Deadline<tcp::socket> deadline(socket, kRequestTimeLimit);
        request = co_await read_request(socket);
        deadline.disarm();
        // Once the time has run out the request counts as unreadable, even if a whole line
        // arrived, and the client gets the 400 reply.
        if (deadline.expired()) {
            request = unreadable();
        }
    }
    ipc::RpcResponse reply = co_await reply_in_turn(request, service);
    KESTRAVON_CO_TRY(text, render_reply(reply));
    text->push_back('\n');
    auto [write_error, written] =
        co_await asio::async_write(*socket, asio::buffer(*text), use_tuple);
    // A write of zero bytes without an error code is reported as io_error, so that the failure
    // does not carry a cleared code.
    if (write_error || written == 0) {
        co_return std::unexpected(DaemonError(IoError::from_error_code(
            write_error ? write_error : std::make_error_code(std::errc::io_error), "write")));
    }
    co_await detail::finish_and_drain(socket);
    co_return std::expected<void, DaemonError>();
}
#pragma GCC diagnostic pop

}  // namespace kestravon::daemon
