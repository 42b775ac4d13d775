// Which accept failures are passing conditions rather than the end of a listener.
//
// Running out of descriptors or buffer memory, an interrupted call and a peer that gave up
// before we accepted it say nothing about the listener itself; treating them as fatal would let
// any local process end the daemon by exhausting descriptors. After one of them the accept
// loops wait a short while and try again.
#pragma once

#include <chrono>
#include <system_error>

namespace kestravon::daemon {

inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

[[nodiscard]] bool is_transient_accept_error(const std::error_code& error);

}  // namespace kestravon::daemon
