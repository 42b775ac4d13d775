/*
 * Answers local clients over a Unix socket in the daemon's private root, without a token: the
 * peer's user id decides instead. bind_owner_only prepares the socket and starts accept_loop,
 * which gives each connection its own coroutine; that one checks the peer, reads until the client
 * stops sending, runs the operation and writes the bare body, or "null" when there is none to
 * give. The loop and the returned handle share a flag that turns false when the loop ends.
 */
#include "kestravon/daemon/unix_broker.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "asio_support.h"
#include "kestravon/daemon/accept_backoff.h"
#include "kestravon/daemon/endpoint.h"
#include "kestravon/daemon/tcp_server.h"
#include "kestravon/support/asio.h"
#include "kestravon/support/try.h"
#include "service_calls.h"

namespace kestravon::daemon::unix_broker {
namespace {

using asio::local::stream_protocol;
using detail::Deadline;
using detail::use_tuple;

constexpr int kListenBacklog = 128;
constexpr std::string_view kNull = "null";

// The operation a request asks for, unless the broker answers it "null" unread: a request it
// cannot read, or a restore (which only the loopback port takes).
std::optional<ipc::Operation> carried_out(std::string_view request) {
    auto operation = ipc::read_operation(request);
    if (!operation || std::holds_alternative<ipc::RestoreOperation>(*operation)) {
        return std::nullopt;
    }
    return std::move(*operation);
}

// The status and error code of a reply are dropped here: a service error, a reply without a body
// and a body that cannot be written all become "null".
std::string answer_text(const std::expected<ipc::RpcResponse, ServiceError>& reply) {
    if (!reply || !reply->body) {
        return std::string(kNull);
    }
    auto text = ipc::write_body(*reply->body);
    return text ? std::move(*text) : std::string(kNull);
}

// Asks the kernel for the credentials it recorded for the peer, so nothing the client sends takes
// part. A failed query counts as another user. The match is exact: root is refused too when the
// daemon runs as somebody else.
bool peer_is_our_user(stream_protocol::socket& socket) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return false;
    }
    return credentials.uid == ::geteuid();
}

// Everything until the client closes its side, or nothing when it sends too much or too slowly.
asio::awaitable<std::optional<std::string>> read_until_end(
    const std::shared_ptr<stream_protocol::socket>& socket, const BrokerLimits& limits) {
    // One deadline spans the whole loop, so a client that sends a byte now and then does not gain
    // time with each chunk.
    Deadline<stream_protocol::socket> deadline(socket, limits.time_limit);
    std::string request;
    std::array<char, kReaderBufferBytes> chunk{};
    while (true) {
        auto [ec, count] = co_await socket->async_read_some(asio::buffer(chunk), use_tuple);
        // Tested before the error code, because a read broken off by the deadline would otherwise
        // pass for the end of the stream and its partial request would be carried out.
        if (deadline.expired()) {
            co_return std::nullopt;
        }
        // A read error ends the request like the end of the stream does.
        if (ec) {
            co_return request;
        }
        // Tested before appending, so the buffer stays within the limit; a request of exactly the
        // limit is still accepted.
        if (request.size() + count > limits.max_request_bytes) {
            co_return std::nullopt;
        }
        request.append(chunk.data(), count);
    }
}

asio::awaitable<void> serve_connection(stream_protocol::socket accepted,
                                       std::shared_ptr<Service> service, BrokerLimits limits,
                                       ConnectionPermits::Permit permit) {
    (void)permit;  // held until the connection ends
    auto socket = std::make_shared<stream_protocol::socket>(std::move(accepted));
    // Stays "null" unless the steps below all succeed. A peer of another user gets this answer
    // too, without its request being read.
    std::string answer(kNull);
    if (peer_is_our_user(*socket)) {
        auto request = co_await read_until_end(socket, limits);
        if (request) {
            if (auto operation = carried_out(*request)) {
                answer =
                    answer_text(co_await detail::dispatch_in_turn(service, std::move(*operation)));
            }
        }
    }
    auto [write_error, written] =
        co_await asio::async_write(*socket, asio::buffer(answer), use_tuple);
    (void)written;
    if (write_error) {
        std::error_code ignored;
        socket->close(ignored);
        co_return;
    }
    co_await detail::finish_and_drain(socket);
}

asio::awaitable<void> accept_loop(stream_protocol::acceptor listener,
                                  std::shared_ptr<Service> service, BrokerLimits limits,
                                  std::shared_ptr<std::atomic<bool>> running) {
    auto executor = co_await asio::this_coro::executor;
    // The permits belong to this loop, so broker connections do not use up those of the TCP
    // listener.
    auto permits = std::make_shared<ConnectionPermits>(limits.max_connections);
    asio::steady_timer backoff(executor);
    while (true) {
        auto strand = asio::make_strand(executor);
        auto [ec, socket] = co_await listener.async_accept(strand, use_tuple);
        if (ec) {
            if (is_transient_accept_error(ec) || ec == asio::error::would_block ||
                ec == asio::error::try_again) {
                backoff.expires_after(kAcceptBackoff);
                (void)co_await backoff.async_wait(use_tuple);
                continue;
            }
            // Another kind of accept error ends the broker alone; the daemon goes on serving TCP.
            break;
        }
        auto permit = permits->try_acquire();
        // A connection over the limit is closed without even a "null", so the client sees an empty
        // answer.
        if (!permit) {
            std::error_code ignored;
            socket.close(ignored);
            continue;
        }
        asio::co_spawn(strand,
                       serve_connection(std::move(socket), service, limits, std::move(*permit)),
                       detail::EndsOnlyThisConnection{});
    }
    std::error_code ignored;
    listener.close(ignored);
    // The completion handler in bind_owner_only stores false as well, which covers a loop that
    // ends by an exception.
    running->store(false);
}

}  // namespace

std::expected<BrokerHandle, IoError> bind_owner_only(asio::io_context& context,
                                                     const std::filesystem::path& root,
                                                     std::shared_ptr<Service> service,
                                                     BrokerLimits limits) {
    KESTRAVON_TRY(dir, open_private_root(root));
    // A socket file left by an earlier run would make bind fail, so the name is unlinked first.
    // The result is ignored because the name may simply not exist.
    auto path = root / kBrokerSocketName;
    (void)::unlink(path.c_str());
    const std::string& text = path.native();
    // Checked before the endpoint is built, whose constructor throws for a path that does not fit,
    // so that the caller gets an IoError instead.
    if (text.size() > kMaxSocketPathBytes || text.find('\0') != std::string::npos) {
        return std::unexpected(
            IoError::custom(IoKind::InvalidInput, "path must be shorter than SUN_LEN"));
    }
    stream_protocol::acceptor listener(context);
    std::error_code ec;
    listener.open(stream_protocol(), ec);
    if (!ec) {
        listener.bind(stream_protocol::endpoint(text), ec);
    }
    if (!ec) {
        listener.listen(kListenBacklog, ec);
    }
    if (ec) {
        return std::unexpected(IoError::from_error_code(ec, "listen"));
    }
    // By the opened root, so the mode lands on the socket we just bound in our own directory.
    if (::fchmodat(dir->get(), kBrokerSocketName, 0600, 0) != 0) {
        // Taken before close, which may overwrite errno.
        support::OsError error = support::OsError::last("fchmodat");
        listener.close(ec);
        return std::unexpected(IoError::from_os(error));
    }
    auto running = std::make_shared<std::atomic<bool>>(true);
    // However the accept task ends, only the broker ends with it.
    asio::co_spawn(context, accept_loop(std::move(listener), std::move(service), limits, running),
                   [running](const std::exception_ptr&) { running->store(false); });
    return BrokerHandle(running);
}

}  // namespace kestravon::daemon::unix_broker
