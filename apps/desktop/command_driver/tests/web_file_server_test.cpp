/*
 * Drives the web file server over real loopback sockets and checks the raw bytes it answers. Each
 * request goes out on a new connection, and the whole answer is read until the server closes it,
 * then cut into headers and body. The fixture starts one server per test from the embedded files
 * and the production settings, so answers can be compared with what the asset table and
 * serve_embedded give for the same context.
 */
#include "kestravon/command_driver/web_file_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kestravon/shell/serve.h"
#include "kestravon/shell/shell_context.h"
#include "kestravon/support/unique_fd.h"

namespace kestravon::command_driver {
namespace {

// Opens a blocking TCP connection to the server on 127.0.0.1. A refused connection is recorded
// with ADD_FAILURE, because the fatal ASSERT macros cannot be used in a function that returns a
// value; the descriptor is still returned and the test runs on.
support::UniqueFd connect_to(std::uint16_t port) {
    support::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot connect";
    }
    return fd;
}

// Sends `request` and reads until the server closes the connection.
std::string exchange(std::uint16_t port, std::string_view request) {
    support::UniqueFd fd = connect_to(port);
    EXPECT_EQ(::write(fd.get(), request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    std::string answer;
    char chunk[8192];
    ssize_t n = 0;
    // A read gives whatever has arrived, so the pieces are joined until it returns 0 at the close
    // or -1 on an error. A server that kept the connection open would block the test here.
    while ((n = ::read(fd.get(), chunk, sizeof chunk)) > 0) {
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    return answer;
}

// The value of one header, or an empty string when it is absent. The name is matched with its
// exact case, and a match past the blank line is ignored, since it belongs to the body.
std::string header(const std::string& answer, const std::string& name) {
    const std::size_t at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos || at > answer.find("\r\n\r\n")) {
        return {};
    }
    // The 4 covers the line break before the name and the colon and space after it: for
    // Content-Length, 14 characters long, found at 15, the value starts at 33.
    const std::size_t start = at + name.size() + 4;
    return answer.substr(start, answer.find("\r\n", start) - start);
}

std::string body(const std::string& answer) {
    return answer.substr(answer.find("\r\n\r\n") + 4);
}

class WebFileServerTest : public ::testing::Test {
  protected:
    WebFileServerTest()
        : context_(shell::build_shell_context(shell::embedded_web_files(),
                                              shell::ShellSettings::production())
                       .value()),
          server_(WebFileServer::start(context_.assets, context_.config.content_security_policy)
                      .value()) {}

    // Declared before server_, which is started from its assets and policy; members are destroyed
    // in reverse, so the server goes first.
    shell::ShellContext context_;
    std::unique_ptr<WebFileServer> server_;
};

TEST_F(WebFileServerTest, ServesTheTableWithThePolicyOnHtmlOnly) {
    const std::string page = exchange(server_->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page.substr(0, 200);
    const auto expected =
        shell::serve_embedded(context_.assets, "/", context_.config.content_security_policy);
    ASSERT_TRUE(expected);
    EXPECT_EQ(body(page), expected->body);
    EXPECT_EQ(header(page, "Content-Type"), "text/html");
    EXPECT_EQ(header(page, "Content-Security-Policy"), *expected->content_security_policy);
    EXPECT_EQ(header(page, "Content-Length"), std::to_string(expected->body.size()));

    // Every other row is served as the window serves it, without the policy.
    for (const shell::EmbeddedFile& file : context_.assets.list()) {
        if (std::string_view(file.key).ends_with(".html")) {
            continue;
        }
        const std::string answer =
            exchange(server_->port(), "GET " + std::string(file.key) + "?v=1 HTTP/1.1\r\n\r\n");
        EXPECT_EQ(body(answer), context_.assets.get(file.key).value()) << file.key;
        EXPECT_EQ(header(answer, "Content-Security-Policy"), "") << file.key;
    }
    // Paths that name no file, escaped ones included, answer the page.
    for (const char* path : {"/settings", "/index%2Ehtml", "/projects/a/b"}) {
        const std::string answer =
            exchange(server_->port(), std::string("GET ") + path + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(body(answer), expected->body) << path;
    }
}

TEST_F(WebFileServerTest, RefusesWhatIsNotAPlainRead) {
    const std::string head = exchange(server_->port(), "HEAD /index.html HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(body(head), "");
    EXPECT_NE(header(head, "Content-Length"), "0");
    EXPECT_TRUE(exchange(server_->port(), "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                    .starts_with("HTTP/1.1 405 "));
    // In turn: no target, a target without its leading slash, a protocol other than HTTP, and a
    // space inside the target.
    for (const char* request : {"GET\r\n\r\n", "GET index.html HTTP/1.1\r\n\r\n",
                                "GET / SPDY/3\r\n\r\n", "GET /a b HTTP/1.1\r\n\r\n"}) {
        EXPECT_TRUE(exchange(server_->port(), request).starts_with("HTTP/1.1 400 ")) << request;
    }
}

TEST_F(WebFileServerTest, AnIdleConnectionDoesNotHoldTheOthers) {
    // Browsers open connections ahead of their requests; one that says nothing must not stall
    // the page's files.
    support::UniqueFd idle = connect_to(server_->port());
    EXPECT_TRUE(exchange(server_->port(), "GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200"));
}

TEST(WebFileServer, AnEmptyTableAnswersNotFound) {
    // With no files there is no page to fall back on, so even the root path is not found.
    auto server = WebFileServer::start(shell::EmbeddedAssetTable({}, {}, {}), "default-src 'self'");
    ASSERT_TRUE(server);
    EXPECT_TRUE(exchange((*server)->port(), "GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404 "));
}

}  // namespace
}  // namespace kestravon::command_driver
