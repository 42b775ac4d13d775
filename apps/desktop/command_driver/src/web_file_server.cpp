/*
 * Serves the embedded web files over HTTP on the loopback address, from one thread of its own.
 * Starting binds the port and queues the accept loop; the thread then runs the context, and each
 * accepted connection becomes a coroutine that reads one request head, writes one answer and
 * closes. Parsing a head and building an answer touch no socket. Destruction stops the context
 * first and then joins the thread.
 */
#include "kestravon/command_driver/web_file_server.h"

#include <array>

#include <fmt/format.h>

#include "kestravon/shell/serve.h"
#include "kestravon/support/asio.h"

namespace kestravon::command_driver {
namespace {

using asio::ip::tcp;

constexpr std::size_t kMaxHeadBytes = 16 * 1024;
// Operations awaited with this return their error code as a value instead of throwing, so a lost
// peer is an ordinary branch.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Content-Length is the body's size even when the body is left out, so a HEAD answer carries the
// same headers as the GET would.
std::string answer_text(std::string_view status, std::string_view content_type,
                        const std::optional<std::string>& policy, std::string_view body,
                        bool with_body) {
    std::string out = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n",
        status, content_type, body.size());
    if (policy) {
        out += fmt::format("Content-Security-Policy: {}\r\n", *policy);
    }
    out += "Connection: close\r\n\r\n";
    if (with_body) {
        out += body;
    }
    return out;
}

std::string plain(std::string_view status, std::string_view body, bool with_body = true) {
    return answer_text(status, "text/plain; charset=utf-8", std::nullopt, body, with_body);
}

// Reads up to the blank line that ends the head; nothing when the peer stops first or the head
// grows past its limit.
asio::awaitable<std::optional<std::string>> read_head(tcp::socket& socket) {
    std::string head;
    std::array<char, 4096> chunk{};
    // The whole head is searched each time because the blank line can be split between two reads,
    // "\r\n\r" in one and "\n" in the next.
    while (head.find("\r\n\r\n") == std::string::npos) {
        // Checked before a read, so a head of exactly 16384 bytes still gets one more, and can end
        // at up to 20480.
        if (head.size() > kMaxHeadBytes) {
            co_return std::nullopt;
        }
        auto [ec, count] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
        if (ec) {
            co_return std::nullopt;
        }
        head.append(chunk.data(), count);
    }
    co_return head;
}

// The parameters are taken by value: the coroutine outlives the loop step that spawned it and
// needs its own copies.
asio::awaitable<void> serve_connection(tcp::socket socket, shell::EmbeddedAssetTable table,
                                       std::string policy) {
    const std::optional<std::string> head = co_await read_head(socket);
    if (!head) {
        co_return;
    }
    // The answer lives in the coroutine's frame, which keeps the buffer valid until the write is
    // done.
    const std::string answer = http_answer(table, policy, parse_request_head(*head));
    (void)co_await asio::async_write(socket, asio::buffer(answer), use_tuple);
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
}

// The acceptor is only referenced, so it must exist for as long as this loop can be resumed.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, shell::EmbeddedAssetTable table,
                                  std::string policy) {
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec == asio::error::operation_aborted) {
            co_return;
        }
        if (ec) {
            continue;  // a peer that went away before it was accepted
        }
        asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), table, policy),
                       asio::detached);
    }
}

}  // namespace

// "GET /settings?x=1 HTTP/1.1" gives the method GET and the path "/settings". The first line must
// hold exactly two spaces, so an extra one anywhere refuses the request.
std::optional<RequestHead> parse_request_head(std::string_view head) {
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos || first == 0) {
        return std::nullopt;
    }
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (!target.starts_with('/') || !version.starts_with("HTTP/1.")) {
        return std::nullopt;
    }
    return RequestHead{std::string(line.substr(0, first)),
                       std::string(target.substr(0, target.find_first_of("?#")))};
}

std::string http_answer(const shell::EmbeddedAssetTable& table, std::string_view policy,
                        const std::optional<RequestHead>& request) {
    if (!request) {
        return plain("400 Bad Request", "bad request\n");
    }
    // Methods are compared exactly, so "get" is answered with 405.
    const bool head_only = request->method == "HEAD";
    if (request->method != "GET" && !head_only) {
        return plain("405 Method Not Allowed", "only GET and HEAD\n");
    }
    const std::optional<shell::ServedFile> served =
        shell::serve_embedded(table, request->path, policy);
    if (!served) {
        return plain("404 Not Found", "no such file\n", !head_only);
    }
    return answer_text("200 OK", served->content_type, served->content_security_policy,
                       served->body, !head_only);
}

// The acceptor is built on the context, so the context is declared first and destroyed last.
struct WebFileServer::Io {
    asio::io_context context{1};
    tcp::acceptor acceptor{context};
};

std::expected<std::unique_ptr<WebFileServer>, std::string> WebFileServer::start(
    shell::EmbeddedAssetTable table, std::string policy, std::uint16_t port) {
    auto io = std::make_unique<Io>();
    asio::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    io->acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        // The option has to be set before the bind to have an effect on it.
        io->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        io->acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        io->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return std::unexpected(ec.message());
    }
    // For port 0 the system picks the port, so the real one is read back from the socket.
    const std::uint16_t bound = io->acceptor.local_endpoint(ec).port();
    if (ec) {
        return std::unexpected(ec.message());
    }
    asio::co_spawn(io->context, accept_loop(io->acceptor, table, std::move(policy)),
                   asio::detached);
    return std::unique_ptr<WebFileServer>(new WebFileServer(std::move(io), bound));
}

// The thread uses io_ as soon as it starts, so io_ must be declared before thread_.
WebFileServer::WebFileServer(std::unique_ptr<Io> io, std::uint16_t port)
    : io_(std::move(io)), port_(port), thread_([this] { serve(); }) {}

// A handler that throws (memory that ran out in one connection) costs that connection, never
// the program: the thread is waited for only when the server is destroyed, with nobody to
// hand a result to, so serving goes on.
void WebFileServer::serve() noexcept {
    for (;;) {
        try {
            // After an exception the context is not stopped, so run can simply be called again; it
            // returns normally once stopped.
            io_->context.run();
            return;
        } catch (...) {
        }
    }
}

WebFileServer::~WebFileServer() {
    // The pending accept keeps run busy, so joining without this stop would wait forever.
    io_->context.stop();
    thread_.join();
}

}  // namespace kestravon::command_driver
