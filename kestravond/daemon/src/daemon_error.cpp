/*
 * Describes a DaemonError in two forms: a fixed sentence for each kind that leaves the cause out,
 * and a debug form that nests the cause's own debug text, as in Bootstrap(InvalidStoredToken).
 */
#include "kestravon/daemon/daemon_error.h"

#include <fmt/format.h>

namespace kestravon::daemon {

std::string DaemonError::message() const {
    switch (kind()) {
        case Kind::Io:
            return "daemon I/O failed";
        case Kind::Service:
            return "daemon state failed";
        case Kind::Bootstrap:
            return "daemon credential bootstrap failed";
        case Kind::NonLoopbackBinding:
            return "daemon attempted a non-loopback binding";
        case Kind::Serialization:
            return "daemon protocol serialization failed";
        case Kind::Journal:
            return "daemon journal could not be opened";
    }
    // Reached only by a value that no case names; the function must still return a string.
    return "daemon I/O failed";
}

std::string DaemonError::debug() const {
    switch (kind()) {
        case Kind::Io:
            // std::get throws if the variant holds another type, so kind() and cause_ must agree
            // wherever a cause is read here.
            return fmt::format("Io({})", std::get<IoError>(cause_).debug());
        case Kind::Service:
            return fmt::format("Service({})", std::get<ServiceError>(cause_).debug());
        case Kind::Bootstrap:
            return fmt::format("Bootstrap({})", daemon::debug(std::get<BootstrapError>(cause_)));
        case Kind::NonLoopbackBinding:
            return "NonLoopbackBinding";
        case Kind::Serialization:
            return "Serialization";
        case Kind::Journal:
            return fmt::format("Journal({})", std::get<journal::Error>(cause_).debug());
    }
    return "Io";
}

}  // namespace kestravon::daemon
