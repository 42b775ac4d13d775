// The embedded web files over loopback HTTP, for browser tests of the page against a driver:
// the same table, serve function and policy header as the window's private origin.
//
// Only GET and HEAD are served; each connection carries one request and is closed after the
// answer. A path that names no file answers the page, as in the window; an empty table answers
// 404. The server listens on 127.0.0.1 only and runs on a thread of its own until destroyed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kestravon/shell/embedded_assets.h"

namespace kestravon::command_driver {

// The head of one HTTP request as far as the server needs it.
struct RequestHead {
    std::string method;
    std::string path;  // the target without query and fragment, still escaped
};

// Nothing when the text is not a request line of the form "<method> /<target> HTTP/1.<n>".
[[nodiscard]] std::optional<RequestHead> parse_request_head(std::string_view head);

// The whole HTTP answer (status line, headers, body) for one request.
[[nodiscard]] std::string http_answer(const shell::EmbeddedAssetTable& table,
                                      std::string_view policy,
                                      const std::optional<RequestHead>& request);

class WebFileServer {
  public:
    // Binds 127.0.0.1 on `port` (0: any free port) and starts serving. `table` refers to bytes
    // that outlive the server.
    [[nodiscard]] static std::expected<std::unique_ptr<WebFileServer>, std::string> start(
        shell::EmbeddedAssetTable table, std::string policy, std::uint16_t port = 0);
    ~WebFileServer();
    WebFileServer(const WebFileServer&) = delete;
    WebFileServer& operator=(const WebFileServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    void serve() noexcept;

    struct Io;
    WebFileServer(std::unique_ptr<Io> io, std::uint16_t port);

    std::unique_ptr<Io> io_;
    std::uint16_t port_;
    std::thread thread_;
};

}  // namespace kestravon::command_driver
