/*
 * Builds the daemon's I/O errors from three sources: a system error with its errno, a
 * std::error_code, and a condition the daemon found itself. The first two share one table from
 * errno to kind whenever the code carries an errno. An error without one gets Other or the kind
 * its caller names, and its debug text then has no code field.
 */
#include "kestravon/daemon/io_error.h"

#include <cerrno>

#include <fmt/format.h>

#include "kestravon/support/asio.h"

namespace kestravon::daemon {
namespace {

IoKind kind_of_errno(int e) {
    switch (e) {
        case ENOENT:
            return IoKind::NotFound;
        // Both refusals share a kind; the code in the debug text still tells them apart, 13
        // against 1 on Linux.
        case EACCES:
        case EPERM:
            return IoKind::PermissionDenied;
        case EEXIST:
            return IoKind::AlreadyExists;
        case EINVAL:
            return IoKind::InvalidInput;
        case EADDRINUSE:
            return IoKind::AddrInUse;
        case EADDRNOTAVAIL:
            return IoKind::AddrNotAvailable;
        case ECONNREFUSED:
            return IoKind::ConnectionRefused;
        case ECONNRESET:
            return IoKind::ConnectionReset;
        case ECONNABORTED:
            return IoKind::ConnectionAborted;
        case EPIPE:
            return IoKind::BrokenPipe;
        // On Linux EWOULDBLOCK has the same value, so a case of its own would be a duplicate and
        // fail to compile.
        case EAGAIN:
            return IoKind::WouldBlock;
        case ETIMEDOUT:
            return IoKind::TimedOut;
        case EINTR:
            return IoKind::Interrupted;
        case ENOMEM:
            return IoKind::OutOfMemory;
        // An errno without a kind, such as ENOTDIR, is not lost: from_os keeps the OsError beside
        // the kind.
        default:
            return IoKind::Other;
    }
}

// Backslashes need escaping as well as quotes, or a message ending in one would seem to escape the
// closing quote in debug(). Other characters, line feeds included, pass unchanged.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace

// Must hold before value() is read as an errno. Asio's end of file, for example, has the value 2
// in another category, and taken as an errno it would read as ENOENT.
bool carries_errno(const std::error_code& code) {
    // Asio reports system errors in a category of its own, not the standard library's.
    return code.category() == std::system_category() ||
           code.category() == std::generic_category() ||
           code.category() == asio::error::get_system_category();
}

const char* kind_name(IoKind kind) {
    switch (kind) {
        case IoKind::NotFound:
            return "NotFound";
        case IoKind::PermissionDenied:
            return "PermissionDenied";
        case IoKind::AlreadyExists:
            return "AlreadyExists";
        case IoKind::InvalidInput:
            return "InvalidInput";
        case IoKind::InvalidData:
            return "InvalidData";
        case IoKind::AddrInUse:
            return "AddrInUse";
        case IoKind::AddrNotAvailable:
            return "AddrNotAvailable";
        case IoKind::ConnectionRefused:
            return "ConnectionRefused";
        case IoKind::ConnectionReset:
            return "ConnectionReset";
        case IoKind::ConnectionAborted:
            return "ConnectionAborted";
        case IoKind::BrokenPipe:
            return "BrokenPipe";
        case IoKind::WouldBlock:
            return "WouldBlock";
        case IoKind::TimedOut:
            return "TimedOut";
        case IoKind::Interrupted:
            return "Interrupted";
        case IoKind::OutOfMemory:
            return "OutOfMemory";
        case IoKind::Other:
            return "Other";
    }
    return "Other";
}

IoError IoError::from_os(const support::OsError& error) {
    return IoError(kind_of_errno(error.errno_value), error, error.message());
}

IoError IoError::from_error_code(const std::error_code& code, std::string_view operation) {
    if (carries_errno(code)) {
        return from_os({code.value(), operation});
    }
    // Without an errno the operation's name is dropped and the code's own text is all that
    // remains.
    return IoError(IoKind::Other, std::nullopt, code.message());
}

IoError IoError::custom(IoKind kind, std::string message) {
    return IoError(kind, std::nullopt, std::move(message));
}

std::string IoError::debug() const {
    // Zero means that there is no system code to show. A missing file prints code: 2 on Linux,
    // while an error from custom() goes straight from kind to message.
    if (os_error() != 0) {
        return fmt::format("IoError {{ kind: {}, code: {}, message: \"{}\" }}", kind_name(kind_),
                           os_error(), escaped(message_));
    }
    return fmt::format("IoError {{ kind: {}, message: \"{}\" }}", kind_name(kind_),
                       escaped(message_));
}

}  // namespace kestravon::daemon
