/*
 * Splits the part of a URL that follows the scheme's slashes into user info, host, port text and
 * rest, and turns port text into a number. The two steps are separate: the split accepts any text
 * after the colon as port, and `parse_port` judges it.
 */
#include "kestravon/support/url.h"

namespace kestravon::support::url {

// "me:pw@host:8080/p?q" gives the user info "me:pw", the host "host", the port "8080" and the rest
// "/p?q".
std::optional<Authority> split_authority(std::string_view text) {
    Authority out;
    // A backslash ends the authority like a slash, so in "a\@b" the host is "a" and not "b".
    std::size_t end = text.find_first_of("/\\?#");
    std::string_view authority = text.substr(0, end);
    out.rest = end == std::string_view::npos ? std::string_view() : text.substr(end);
    // The last '@' counts, and the user info goes first so that a colon in it is not taken for the
    // one before the port.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        out.user_info = authority.substr(0, at);
        authority.remove_prefix(at + 1);
    }
    // The colons inside brackets belong to the address: "[::1]:80" gives the host "[::1]",
    // brackets included, and the port "80".
    if (authority.starts_with('[')) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        out.host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::nullopt;
            }
            out.port = after.substr(1);
        }
        return out;
    }
    std::size_t colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        out.port = authority.substr(colon + 1);
    }
    return out;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the value never exceeds 655359 before it is refused and
        // cannot overflow, however long the text. Leading zeros are accepted: "0080" is 80.
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace kestravon::support::url
