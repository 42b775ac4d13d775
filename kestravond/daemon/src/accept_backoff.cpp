/*
 * Sorts accept failures by errno: shortage of descriptors or memory, an aborted connection and an
 * interrupted call count as passing, anything else, or a code without an errno, as lasting.
 */
#include "kestravon/daemon/accept_backoff.h"

#include <cerrno>

#include "kestravon/daemon/io_error.h"

namespace kestravon::daemon {

bool is_transient_accept_error(const std::error_code& error) {
    if (!carries_errno(error)) {
        return false;
    }
    switch (error.value()) {
        case EMFILE:
        case ENFILE:
        case ECONNABORTED:
        case EINTR:
        case ENOBUFS:
        case ENOMEM:
            return true;
        default:
            return false;
    }
}

}  // namespace kestravon::daemon
