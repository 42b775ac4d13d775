// The authority of an http or https address, split the way browsers and Git read it.
//
// Only the split is shared here: what a caller accepts as a scheme, a host or user information
// is its own rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestravon::support::url {

struct Authority {
    std::optional<std::string_view> user_info;  // before the last '@', when there is one
    std::string_view host;                      // as written; an IPv6 literal keeps its brackets
    std::optional<std::string_view> port;       // after the ':' that ends the host; may be empty
    std::string_view rest;                      // from the first '/', '\', '?' or '#' on
};

// Splits what follows a special scheme's slashes. The authority ends at the first '/', '\',
// '?' or '#'; user information ends at its last '@'; a host that starts with '[' runs to the
// first ']', which only ':' and the port may follow; any other host ends at its first ':'.
// Nothing when a bracketed host is not closed or is followed by anything but a port.
[[nodiscard]] std::optional<Authority> split_authority(std::string_view text);

// The number of a port written as decimal digits, at most 65535; nothing for anything else,
// the empty text included.
[[nodiscard]] std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace kestravon::support::url
