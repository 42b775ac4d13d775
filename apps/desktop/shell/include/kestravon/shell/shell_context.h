// Everything the window shell is given once before its loop runs: the application
// configuration, the package information, the window icon, the permission tables and the
// embedded web files. Every value is fixed when the program is built except the addresses of
// ShellSettings, which the product takes from production() and the test host from a file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/shell/embedded_assets.h"
#include "kestravon/shell/permissions.h"
#include "kestravon/shell/shell_settings.h"

namespace kestravon::shell {

inline constexpr std::string_view kProductName = "Kestravon";
inline constexpr std::string_view kVersionText = "0.3.30";
inline constexpr std::string_view kMainWindowLabel = "main";

// The content-security policy, eleven directives. The two bridge and asset origins are the
// pseudo-hosts a shell of this kind reserves; this shell serves neither, so they reach nothing.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; "
    "img-src 'self' data: asset: http://asset.localhost; frame-src data:; style-src 'self'; "
    "script-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

struct WindowConfig {
    std::string label;
    std::string address;  // application-relative
    std::string title;
    double width = 0;  // inner size in logical pixels
    double height = 0;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
    UpdaterConfig updater;
    std::vector<std::string> bundle_icons;
};

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build;
    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "MAJOR.MINOR.PATCH[-pre][+build]" with numbers without leading zeros; nothing otherwise.
[[nodiscard]] std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct ShellContext {
    AppConfig config;
    PackageInfo package;
    std::span<const std::uint8_t> window_icon;  // 512 x 512 RGBA
    PermissionTables permissions;
    EmbeddedAssetTable assets;
    ShellSettings settings;
};

// Called once per process before any window exists. Nothing only when a built-in value is
// broken, which start-up turns into its exit status 101.
[[nodiscard]] std::optional<ShellContext> build_shell_context(EmbeddedAssetTable assets,
                                                              ShellSettings settings);

}  // namespace kestravon::shell
