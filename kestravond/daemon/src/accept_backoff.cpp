#include "kestravon/daemon/accept_backoff.h"

#include <cerrno>

namespace kestravon::daemon {

bool is_transient_accept_error(const std::error_code& error) {
    if (error.category() != std::system_category() && error.category() != std::generic_category()) {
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
