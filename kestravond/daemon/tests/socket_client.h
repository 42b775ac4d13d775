// A blocking test client for the daemon's two channels.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "kestravon/support/files.h"
#include "kestravon/support/unique_fd.h"

namespace kestravon::daemon::testing {

// Bounds a single blocking read or write, not a whole exchange, so a server that stalls fails the
// test and does not hang it.
inline constexpr int kClientTimeoutSeconds = 30;

inline void set_receive_timeout(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline support::UniqueFd connect_tcp(std::uint16_t port) {
    support::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return support::UniqueFd();
    }
    set_receive_timeout(fd.get(), kClientTimeoutSeconds);
    return fd;
}

inline support::UniqueFd connect_unix(const std::filesystem::path& path) {
    support::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address and the spared last byte keep the path null-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return support::UniqueFd();
    }
    set_receive_timeout(fd.get(), kClientTimeoutSeconds);
    return fd;
}

// A send may take just part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// write to a closed connection into an error, where SIGPIPE would end the test process.
inline bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct Received {
    std::string bytes;
    int error = 0;  // errno of a failed read; 0 at a clean end of stream
};

// Returns when the peer closes or a read fails, timeouts included; bytes that arrived before a
// failure are kept.
inline Received read_to_end(int fd) {
    Received out;
    char buffer[8192];
    while (true) {
        auto n = support::read_some(fd, buffer);
        if (!n) {
            out.error = n.error().errno_value;
            return out;
        }
        if (*n == 0) {
            return out;
        }
        out.bytes.append(buffer, *n);
    }
}

// Sends the request, closes the sending direction when asked, and reads the answer to the end.
enum class CloseSending { No, Yes };
inline Received exchange(support::UniqueFd fd, std::string_view request,
                         CloseSending close_sending = CloseSending::Yes) {
    if (!fd) {
        // A descriptor from a failed connect is empty; it is reported as ECONNREFUSED whatever the
        // cause was.
        return {"", ECONNREFUSED};
    }
    // The result is ignored because a server may refuse and stop reading before the whole request
    // is sent, and its answer still counts.
    send_all(fd.get(), request);
    // Shutting down the sending side signals the end of input while the reply can still be read.
    if (close_sending == CloseSending::Yes) {
        ::shutdown(fd.get(), SHUT_WR);
    }
    return read_to_end(fd.get());
}

inline std::chrono::steady_clock::duration since(std::chrono::steady_clock::time_point start) {
    return std::chrono::steady_clock::now() - start;
}

}  // namespace kestravon::daemon::testing
