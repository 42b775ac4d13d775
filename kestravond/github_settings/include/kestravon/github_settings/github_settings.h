// Every GitHub address the system uses, as one settings value.
//
// Production code takes production(); tests point the addresses at loopback fixtures. Plain
// "http" is accepted only for a loopback host, so that tests can run without TLS while a
// mistyped production setting can never send a token in the clear.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestravon::github_settings {

struct GitHubSettings {
    std::string web_base = "https://github.com/";      // ends with "/"
    std::string api_base = "https://api.github.com/";  // ends with "/"
    std::string git_remote_base = "https://github.com/";
    std::string lfs_pointer_host = "git-lfs.github.com";
    std::string noreply_mail_domain = "users.noreply.github.com";
    // The one host name for which plain http is accepted in user-supplied addresses.
    std::string loopback_host = "localhost";
    // The GitHub App's OAuth client identifier; production() takes it from the build setting
    // KESTRAVON_GITHUB_OAUTH_CLIENT_ID.
    std::string oauth_client_id;

    [[nodiscard]] static GitHubSettings production();

    // "version https://<lfs host>/spec/v1", the first line of a Git LFS pointer file.
    [[nodiscard]] std::string lfs_pointer_version_line() const {
        return "version https://" + lfs_pointer_host + "/spec/v1";
    }
};

// The parts of an absolute http(s) base address.
struct BaseUrl {
    std::string scheme;                 // "https" or "http"
    std::string host;                   // lowercase as given, without brackets or port
    std::optional<std::uint16_t> port;  // only when given and not the scheme's default

    // "host" or "host:port" as Git's credential protocol names it.
    [[nodiscard]] std::string credential_host() const;
};

enum class BaseUrlError { Malformed, InsecureScheme };

// Accepts "https://host[:port]/..." anywhere and "http://..." only when the host is a loopback
// address (127.0.0.0/8, ::1 or "localhost"). Userinfo, query and fragment are refused.
[[nodiscard]] std::expected<BaseUrl, BaseUrlError> parse_base_url(std::string_view url);

}  // namespace kestravon::github_settings
