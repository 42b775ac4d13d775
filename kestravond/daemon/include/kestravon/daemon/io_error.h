// A system I/O error: a kind, the failed system call when there is one, and a message.
//
// The daemon's start-up prints such an error directly when a file-system or socket step fails
// outside the typed errors of its modules. Errors made from an OS failure carry the system's own
// message; the daemon's own refusals ("symlinked daemon root", ...) carry a fixed message and
// no number.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kestravon/support/os_error.h"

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
    [[nodiscard]] static IoError from_os(const support::OsError& error);
    // A code that carries an errno becomes an OS failure of `operation`; any other keeps only
    // its message.
    [[nodiscard]] static IoError from_error_code(const std::error_code& code,
                                                 std::string_view operation);
    [[nodiscard]] static IoError custom(IoKind kind, std::string message);

    [[nodiscard]] IoKind kind() const { return kind_; }
    [[nodiscard]] const std::optional<support::OsError>& os() const { return os_; }
    [[nodiscard]] int os_error() const { return os_ ? os_->errno_value : 0; }  // 0: none
    [[nodiscard]] const std::string& message() const { return message_; }
    [[nodiscard]] std::string debug() const;

  private:
    IoError(IoKind kind, std::optional<support::OsError> os, std::string message)
        : kind_(kind), os_(os), message_(std::move(message)) {}
    IoKind kind_;
    std::optional<support::OsError> os_;
    std::string message_;
};

[[nodiscard]] const char* kind_name(IoKind kind);

// Whether the code's value is an errno (the system categories, Asio's included).
[[nodiscard]] bool carries_errno(const std::error_code& code);

}  // namespace kestravon::daemon
