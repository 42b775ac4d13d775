#include "kestravon/github_settings/github_settings.h"

#include <charconv>

namespace kestravon::github_settings {
namespace {

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "::1") {
        return true;
    }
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
    if (rest.find_first_of("?#@\\ ") != std::string_view::npos) {
        return std::unexpected(BaseUrlError::Malformed);
    }
    std::string_view authority = rest.substr(0, rest.find('/'));
    std::string_view port_text;
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::unexpected(BaseUrlError::Malformed);
        }
        out.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::unexpected(BaseUrlError::Malformed);
            }
            port_text = after.substr(1);
        }
    } else {
        auto colon = authority.find(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
        }
    }
    if (out.host.empty()) {
        return std::unexpected(BaseUrlError::Malformed);
    }
    for (char& c : out.host) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (!port_text.empty()) {
        unsigned value = 0;
        auto [end, ec] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
            value > 65535) {
            return std::unexpected(BaseUrlError::Malformed);
        }
        bool is_default =
            (out.scheme == "https" && value == 443) || (out.scheme == "http" && value == 80);
        if (!is_default) {
            out.port = static_cast<std::uint16_t>(value);
        }
    }
    if (out.scheme == "http" && !is_loopback_host(out.host)) {
        return std::unexpected(BaseUrlError::InsecureScheme);
    }
    return out;
}

}  // namespace kestravon::github_settings
