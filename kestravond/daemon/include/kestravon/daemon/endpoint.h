// The daemon's private root and the published endpoint file.
//
// ensure_private_root creates the data root with its parents, opens it without following a
// symbolic link (a link is refused with "symlinked daemon root") and sets mode 0700 on that
// open directory, so the mode never lands on whatever a path might name a moment later.
// publish writes {"version":1,"endpoint":"127.0.0.1:<port>"} (compact, no line feed) with the
// support library's atomic writer through ".daemon-endpoint.json.<pid>.tmp": created
// exclusively with mode 0666 before the umask, flushed, renamed over "daemon-endpoint.json",
// and the directory flushed; a reader sees no file or a complete one. A leftover temporary file
// of our own process id (only a crashed earlier process of the same id can have left it) is
// removed first. The token is never written anywhere.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "kestravon/daemon/io_error.h"
#include "kestravon/support/asio.h"
#include "kestravon/support/unique_fd.h"

namespace kestravon::daemon {

inline constexpr const char* kEndpointFileName = "daemon-endpoint.json";

class EndpointPublisher {
  public:
    [[nodiscard]] static std::expected<void, IoError> ensure_private_root(
        const std::filesystem::path& root);
    [[nodiscard]] static std::expected<void, IoError> remove(const std::filesystem::path& root);
    [[nodiscard]] static std::expected<void, IoError> publish(
        const std::filesystem::path& root, const asio::ip::tcp::endpoint& address);
};

// As ensure_private_root, keeping the opened root for *at() calls.
[[nodiscard]] std::expected<support::UniqueFd, IoError> open_private_root(
    const std::filesystem::path& root);

// IPv4 with 127 as the first octet, or exactly ::1.
[[nodiscard]] bool is_loopback(const asio::ip::address& address);

// "127.0.0.1:50123" or "[::1]:50123".
[[nodiscard]] std::string format_endpoint(const asio::ip::tcp::endpoint& address);

namespace endpoint {

// Flushes a directory's entries; a file system that cannot flush directories counts as done.
[[nodiscard]] std::expected<void, IoError> sync_directory(const std::filesystem::path& directory);

}  // namespace endpoint
}  // namespace kestravon::daemon
