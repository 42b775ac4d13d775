/*
 * Assembles the immutable description the shell runs on: configuration, package data, icon,
 * permission tables, assets and settings. build_shell_context parses the built-in version text
 * with parse_semantic_version and gives no context if that fails. The parser cuts the text into
 * build, pre-release and core parts, and checks them with the two helpers.
 */
#include "kestravon/shell/shell_context.h"

#include <charconv>

#include "kestravon/shell/window_icon.h"

namespace kestravon::shell {
namespace {

// Accepts a plain decimal that fits 64 bits: "0" passes, while "01", an empty text, a sign or
// trailing characters fail. from_chars reports overflow as an error, and the end check catches
// leftovers such as the ".4" in "3.4".
std::optional<std::uint64_t> number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Checks dot-separated identifiers made of ASCII letters, digits and hyphens. Empty parts fail, so
// "a..b" and "a." are refused. With numeric_rule set, an all-digit part may not have a leading
// zero: "01" fails, but "0" and "01a" pass.
bool identifiers_valid(std::string_view text, bool numeric_rule) {
    if (text.empty()) {
        return false;
    }
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        if (part.empty()) {
            return false;
        }
        bool all_digits = true;
        for (char c : part) {
            const bool digit = c >= '0' && c <= '9';
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!digit && !letter) {
                return false;
            }
            all_digits = all_digits && digit;
        }
        if (numeric_rule && all_digits && part.size() > 1 && part.front() == '0') {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(dot + 1);
    }
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    // The build part is cut off first because it may contain hyphens. In "1.2.3+a-b" the hyphen
    // belongs to the build text, and searching for it first would wrongly make "b" a pre-release.
    if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (!identifiers_valid(version.build, false)) {
            return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(text.substr(dash + 1));
        // Pre-release parts follow the leading-zero rule, build parts do not: "1.0.0+001" parses
        // and "1.0.0-001" gives nothing.
        if (!identifiers_valid(version.pre_release, true)) {
            return std::nullopt;
        }
        text = text.substr(0, dash);
    }
    const std::size_t first = text.find('.');
    // Passes on "not found" from the first search, so the single test below covers both a missing
    // first dot and a missing second one. A third dot stays in the patch text, where number
    // refuses it.
    const std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    const auto major = number(text.substr(0, first));
    const auto minor = number(text.substr(first + 1, second - first - 1));
    const auto patch = number(text.substr(second + 1));
    if (!major || !minor || !patch) {
        return std::nullopt;
    }
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

// The result is empty only when the built-in version text does not parse. Permission tables are
// computed here from the web base and download page, so later changes to a settings object do not
// alter a context already built.
std::optional<ShellContext> build_shell_context(EmbeddedAssetTable assets, ShellSettings settings) {
    AppConfig config{
        .product_name = std::string(kProductName),
        .version = std::string(kVersionText),
        .identifier = "app.kestravon.desktop",
        .windows = {WindowConfig{.label = std::string(kMainWindowLabel),
                                 .address = "index.html",
                                 .title = std::string(kProductName),
                                 .width = 1024.0,
                                 .height = 768.0}},
        .content_security_policy = std::string(kContentSecurityPolicy),
        .updater = UpdaterConfig{.endpoints = {settings.update_endpoint},
                                 .pubkey = settings.update_pubkey},
        .bundle_icons = {"icons/icon.png"},
    };
    std::optional<SemanticVersion> version = parse_semantic_version(kVersionText);
    if (!version) {
        return std::nullopt;
    }
    PackageInfo package{.name = std::string(kProductName),
                        .version = std::move(*version),
                        .authors = "",
                        .description = "",
                        .package_name = "kestravon-desktop"};
    // Reads the settings and must stay ahead of the return, where they are moved into the context.
    PermissionTables permissions =
        build_permission_tables(settings.github.web_base, settings.download_page);
    return ShellContext{.config = std::move(config),
                        .package = std::move(package),
                        .window_icon = default_window_icon(),
                        .permissions = std::move(permissions),
                        .assets = assets,
                        .settings = std::move(settings)};
}

}  // namespace kestravon::shell
