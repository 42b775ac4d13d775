/*
 * Reads a base address into scheme, host and port, and refuses plain http unless the host is
 * loopback. The host is stored without brackets and the port only when it differs from the
 * scheme's default; credential_host() relies on both when it puts the text together again.
 */
#include "kestravon/github_settings/github_settings.h"

#include "kestravon/support/ascii.h"
#include "kestravon/support/url.h"

namespace kestravon::github_settings {
namespace {

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "::1") {
        return true;
    }
    // The prefix alone would let in a DNS name such as 127.0.0.1.evil.example, so every character
    // must also be a digit or a dot, with three dots in all.
    if (host.substr(0, 4) != "127.") {
        return false;
    }
    int dots = 0;
    for (char c : host) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dots == 3;
}

}  // namespace

GitHubSettings GitHubSettings::production() {
    GitHubSettings settings;
    settings.oauth_client_id = KESTRAVON_GITHUB_OAUTH_CLIENT_ID;
    return settings;
}

std::string BaseUrl::credential_host() const {
    std::string h;
    // Only an IPv6 address has a colon in the stored host, and without brackets "::1" with port
    // 9000 would read as "::1:9000".
    if (host.find(':') != std::string::npos) {
        h.append("[").append(host).append("]");
    } else {
        h.append(host);
    }
    if (port) {
        h.append(":").append(std::to_string(*port));
    }
    return h;
}

std::expected<BaseUrl, BaseUrlError> parse_base_url(std::string_view url) {
    BaseUrl out;
    std::string_view rest;
    if (url.starts_with("https://")) {
        out.scheme = "https";
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        out.scheme = "http";
        rest = url.substr(7);
    } else {
        return std::unexpected(BaseUrlError::Malformed);
    }
    // This looks at the whole remainder, so an "@" in the path is refused too.
    if (rest.find_first_of("?#@\\ ") != std::string_view::npos) {
        return std::unexpected(BaseUrlError::Malformed);
    }
    auto authority = support::url::split_authority(rest);
    if (!authority) {
        return std::unexpected(BaseUrlError::Malformed);
    }
    std::string_view host = authority->host;
    if (host.starts_with('[')) {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) {
        return std::unexpected(BaseUrlError::Malformed);
    }
    out.host = support::ascii_lower(host);
    if (authority->port && !authority->port->empty()) {
        auto value = support::url::parse_port(*authority->port);
        if (!value || *value == 0) {
            return std::unexpected(BaseUrlError::Malformed);
        }
        bool is_default =
            (out.scheme == "https" && *value == 443) || (out.scheme == "http" && *value == 80);
        if (!is_default) {
            out.port = *value;
        }
    }
    // The test comes after lowercasing, so "LOCALHOST" is accepted as well.
    if (out.scheme == "http" && !is_loopback_host(out.host)) {
        return std::unexpected(BaseUrlError::InsecureScheme);
    }
    return out;
}

}  // namespace kestravon::github_settings
