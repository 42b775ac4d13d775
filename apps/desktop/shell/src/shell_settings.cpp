/*
 * Supplies the shell's settings, either as production values or as those values overlaid with a
 * JSON file, and renders the part the page may see. load_shell_settings starts from
 * ShellSettings::production, replaces the keys present in the file and checks the addresses last.
 * An error yields no settings at all, so a half-applied file does not reach the caller.
 * settings_error_text turns the error into a message.
 */
#include "kestravon/shell/shell_settings.h"

#include <nlohmann/json.hpp>

#include "kestravon/support/files.h"
#include "kestravon/support/json.h"
#include "kestravon/update/settings.h"

namespace kestravon::shell {

ShellSettings ShellSettings::production() {
    // The feed and the release key are the update module's: one value each, wherever read.
    update::UpdateSettings updates = update::product_update_settings();
    return ShellSettings{
        .github = github_settings::GitHubSettings::production(),
        .download_page = "https://kestravon.app",
        .update_endpoint = std::move(updates.feed_address),
        .update_pubkey = std::move(updates.public_key),
        .update_ca_file = {},
        .github_ca_file = {},
    };
}

// Each result is a string literal and so ends in a zero byte; the test host relies on this when it
// prints data() with a plain %s. The last return covers a value outside the enumerators.
std::string_view settings_error_text(SettingsError error) {
    switch (error) {
        case SettingsError::Unreadable:
            return "the settings file cannot be read";
        case SettingsError::Malformed:
            return "the settings file is not a JSON object of text values";
        case SettingsError::InsecureAddress:
            return "a settings address is neither https nor http on a loopback host";
    }
    return "unknown settings error";
}

// Keys that are absent keep their production value, and unknown keys are ignored. An empty object
// therefore gives the production settings. A key that is present must hold a string, so null is
// malformed, not a way to ask for the default.
std::expected<ShellSettings, SettingsError> load_shell_settings(const std::filesystem::path& file) {
    auto text = support::read_regular_file(file, 1 << 20);
    if (!text) {
        return std::unexpected(SettingsError::Unreadable);
    }
    auto parsed = support::json::parse_strict<nlohmann::json>(*text);
    if (!parsed || !parsed->is_object()) {
        return std::unexpected(SettingsError::Malformed);
    }
    const nlohmann::json& json = *parsed;
    ShellSettings settings = ShellSettings::production();
    bool well_formed = true;
    // Looks for the key before indexing, because operator[] on a const JSON object requires that
    // the key exists. A wrong type only clears the flag, so the calls below can run in a row and
    // be judged once.
    const auto take = [&](const nlohmann::json& object, const char* key, std::string& target) {
        if (!object.contains(key)) {
            return;
        }
        if (!object[key].is_string()) {
            well_formed = false;
            return;
        }
        target = object[key].get<std::string>();
    };
    if (json.contains("github")) {
        const nlohmann::json& github = json["github"];
        if (!github.is_object()) {
            return std::unexpected(SettingsError::Malformed);
        }
        take(github, "web_base", settings.github.web_base);
        take(github, "api_base", settings.github.api_base);
        take(github, "git_remote_base", settings.github.git_remote_base);
        take(github, "lfs_pointer_host", settings.github.lfs_pointer_host);
        take(github, "noreply_mail_domain", settings.github.noreply_mail_domain);
        take(github, "oauth_client_id", settings.github.oauth_client_id);
    }
    take(json, "download_page", settings.download_page);
    take(json, "update_endpoint", settings.update_endpoint);
    take(json, "update_pubkey", settings.update_pubkey);
    // A path cannot be filled by take, which writes to a string, so it goes through a local one.
    // If the key is missing, the path stays empty as in production.
    std::string ca_file;
    take(json, "update_ca_file", ca_file);
    settings.update_ca_file = ca_file;
    std::string github_ca_file;
    take(json, "github_ca_file", github_ca_file);
    settings.github_ca_file = github_ca_file;
    // Comes before the address check, so a file with both a wrong type and a refused address
    // reports Malformed.
    if (!well_formed) {
        return std::unexpected(SettingsError::Malformed);
    }
    // Checks the final values, whether they came from the file or from the defaults. The first
    // address that parse_base_url refuses ends the load.
    for (const std::string* address :
         {&settings.github.web_base, &settings.github.api_base, &settings.github.git_remote_base,
          &settings.download_page, &settings.update_endpoint}) {
        if (!github_settings::parse_base_url(*address)) {
            return std::unexpected(SettingsError::InsecureAddress);
        }
    }
    return settings;
}

// Gives the page just the web base and the download page; the client id, key and CA paths stay
// out. The dump is a single line with non-ASCII characters written as escapes, and invalid UTF-8
// is replaced where the library's default would throw.
std::string page_settings_script(const ShellSettings& settings) {
    const nlohmann::json values = {{"githubWebBase", settings.github.web_base},
                                   {"downloadPage", settings.download_page}};
    // dump() escapes nothing that could close a script, and the value is frozen so that the
    // page cannot change where its links lead.
    return "window.kestravonSettings = Object.freeze(" +
           values.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ");";
}

}  // namespace kestravon::shell
