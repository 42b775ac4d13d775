// A system I/O error: a kind, the system error number when there is one, and a message.
//
// The daemon's start-up prints such an error directly when a file-system or socket step fails
// outside the typed errors of its modules. Errors made from an errno carry the system's own
// message; the daemon's own refusals ("symlinked daemon root", ...) carry a fixed message and
// no number.
#pragma once

#include <string>
#include <system_error>

namespace kestravon::daemon {

enum class IoKind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    InvalidInput,
    InvalidData,
    AddrInUse,
    AddrNotAvailable,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    BrokenPipe,
    WouldBlock,
    TimedOut,
    Interrupted,
    OutOfMemory,
    Other,
};

class IoError {
  public:
    [[nodiscard]] static IoError from_errno(int errno_value);
    [[nodiscard]] static IoError from_error_code(const std::error_code& code);
    [[nodiscard]] static IoError custom(IoKind kind, std::string message);

    [[nodiscard]] IoKind kind() const { return kind_; }
    [[nodiscard]] int os_error() const { return os_error_; }  // 0: none
    [[nodiscard]] const std::string& message() const { return message_; }
    [[nodiscard]] std::string debug() const;

  private:
    IoError(IoKind kind, int os_error, std::string message)
        : kind_(kind), os_error_(os_error), message_(std::move(message)) {}
    IoKind kind_;
    int os_error_;
    std::string message_;
};

[[nodiscard]] const char* kind_name(IoKind kind);

// Whether the code's value is an errno (the system categories, Asio's included).
[[nodiscard]] bool carries_errno(const std::error_code& code);

}  // namespace kestravon::daemon
