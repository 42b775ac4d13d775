// The addresses the shell hands on: the GitHub addresses (for the page's web base and the
// opener's scope), the product's download page and the self-update feed with its key (and, for
// a loopback feed, the certificate authority that signed its certificate).
//
// The product uses production() and reads nothing; the test host reads them from a JSON file
// named on its command line, so that tests point every address at loopback fixtures:
//   {"github": {"web_base": "...", "api_base": "...", "git_remote_base": "...",
//               "lfs_pointer_host": "...", "noreply_mail_domain": "...",
//               "oauth_client_id": "..."},
//    "download_page": "...", "update_endpoint": "...", "update_pubkey": "...",
//    "update_ca_file": "...", "github_ca_file": "..."}
// Every key is optional; an absent one keeps production's value.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "kestravon/github_settings/github_settings.h"

namespace kestravon::shell {

struct ShellSettings {
    github_settings::GitHubSettings github;
    std::string download_page;
    std::string update_endpoint;
    std::string update_pubkey;  // Base64 of the two-line minisign public-key file
    // Certificate authorities trusted for the feed and downloads instead of the system's; empty
    // in the product.
    std::filesystem::path update_ca_file;
    // The same for the account connection's requests to the web and API bases (the sign-in, the
    // token refresh, the account's reads); empty in the product.
    std::filesystem::path github_ca_file;

    [[nodiscard]] static ShellSettings production();
};

enum class SettingsError { Unreadable, Malformed, InsecureAddress };

[[nodiscard]] std::string_view settings_error_text(SettingsError error);

[[nodiscard]] std::expected<ShellSettings, SettingsError> load_shell_settings(
    const std::filesystem::path& file);

// The document-start script that hands the page its settings as window.kestravonSettings
// (githubWebBase, downloadPage).
[[nodiscard]] std::string page_settings_script(const ShellSettings& settings);

}  // namespace kestravon::shell
