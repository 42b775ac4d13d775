// DaemonError: the error of start-up and of the loopback TCP server.
//
// message() is the variant's fixed English text; debug() is what a dying daemon prints: the
// variant's name, with the carried error's debug form in parentheses for the variants that
// carry one (Io, Service, Bootstrap, Journal).
#pragma once

#include <string>
#include <variant>

#include "kestravon/daemon/bootstrap.h"
#include "kestravon/daemon/io_error.h"
#include "kestravon/daemon/service.h"
#include "kestravon/journal/repository.h"

namespace kestravon::daemon {

struct NonLoopbackBinding {};
struct SerializationFailed {};

class DaemonError {
  public:
    using Cause = std::variant<IoError, ServiceError, BootstrapError, NonLoopbackBinding,
                               SerializationFailed, journal::Error>;
    enum class Kind { Io, Service, Bootstrap, NonLoopbackBinding, Serialization, Journal };

    explicit DaemonError(Cause cause) : cause_(std::move(cause)) {}

    [[nodiscard]] Kind kind() const { return static_cast<Kind>(cause_.index()); }
    [[nodiscard]] const Cause& cause() const { return cause_; }
    [[nodiscard]] std::string message() const;
    [[nodiscard]] std::string debug() const;

  private:
    Cause cause_;
};

}  // namespace kestravon::daemon
