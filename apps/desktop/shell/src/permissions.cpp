/*
 * Decides which shell commands a page may call and which addresses it may have opened.
 * build_permission_tables turns the name list into map entries and the two configured addresses
 * into regular expressions; admit then answers for a command, window and origin, and url_in_scope
 * for an address. The scope number links the two: admit returns it, and the caller passes it to
 * url_in_scope. In both checks a denial wins over an allowance, and whatever matches nothing is
 * refused.
 */
#include "kestravon/shell/permissions.h"

#include <array>
#include <utility>

namespace kestravon::shell {
namespace {

// The shell's own version command carries the shell's name, which is not ours to spell; it is
// the one app command the page never uses, so it is listed by its generic form.
constexpr std::array<std::pair<std::string_view, std::string_view>, 94> kAllowed = {{
    {"app", "bundle_type"},
    {"app", "identifier"},
    {"app", "name"},
    {"app", "register_listener"},
    {"app", "remove_listener"},
    {"app", "supports_multiple_windows"},
    {"app", "version"},
    {"app", "shell_version"},
    {"event", "emit"},
    {"event", "emit_to"},
    {"event", "listen"},
    {"event", "unlisten"},
    {"image", "from_bytes"},
    {"image", "from_path"},
    {"image", "new"},
    {"image", "rgba"},
    {"image", "size"},
    {"menu", "append"},
    {"menu", "create_default"},
    {"menu", "get"},
    {"menu", "insert"},
    {"menu", "is_checked"},
    {"menu", "is_enabled"},
    {"menu", "items"},
    {"menu", "new"},
    {"menu", "popup"},
    {"menu", "prepend"},
    {"menu", "remove"},
    {"menu", "remove_at"},
    {"menu", "set_accelerator"},
    {"menu", "set_as_app_menu"},
    {"menu", "set_as_help_menu_for_nsapp"},
    {"menu", "set_as_window_menu"},
    {"menu", "set_as_windows_menu_for_nsapp"},
    {"menu", "set_checked"},
    {"menu", "set_enabled"},
    {"menu", "set_icon"},
    {"menu", "set_text"},
    {"menu", "text"},
    {"path", "basename"},
    {"path", "dirname"},
    {"path", "extname"},
    {"path", "is_absolute"},
    {"path", "join"},
    {"path", "normalize"},
    {"path", "resolve"},
    {"path", "resolve_directory"},
    {"resources", "close"},
    {"tray", "get_by_id"},
    {"tray", "new"},
    {"tray", "remove_by_id"},
    {"tray", "set_icon"},
    {"tray", "set_icon_as_template"},
    {"tray", "set_icon_with_as_template"},
    {"tray", "set_menu"},
    {"tray", "set_show_menu_on_left_click"},
    {"tray", "set_temp_dir_path"},
    {"tray", "set_title"},
    {"tray", "set_tooltip"},
    {"tray", "set_visible"},
    {"webview", "get_all_webviews"},
    {"webview", "internal_toggle_devtools"},
    {"webview", "webview_position"},
    {"webview", "webview_size"},
    {"window", "activity_name"},
    {"window", "available_monitors"},
    {"window", "current_monitor"},
    {"window", "cursor_position"},
    {"window", "get_all_windows"},
    {"window", "inner_position"},
    {"window", "inner_size"},
    {"window", "internal_toggle_maximize"},
    {"window", "is_always_on_top"},
    {"window", "is_closable"},
    {"window", "is_decorated"},
    {"window", "is_enabled"},
    {"window", "is_focused"},
    {"window", "is_fullscreen"},
    {"window", "is_maximizable"},
    {"window", "is_maximized"},
    {"window", "is_minimizable"},
    {"window", "is_minimized"},
    {"window", "is_resizable"},
    {"window", "is_visible"},
    {"window", "monitor_from_point"},
    {"window", "outer_position"},
    {"window", "outer_size"},
    {"window", "primary_monitor"},
    {"window", "scale_factor"},
    {"window", "scene_identifier"},
    {"window", "theme"},
    {"window", "title"},
    {"clipboard-manager", "write_text"},
    {"opener", "open_url"},
}};

// Must not be 0, which admit returns for an entry without a scope and which the bridge takes as
// such.
constexpr int kOpenerScope = 1;

std::string regex_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view(R"(\^$.|?*+()[]{}/)").find(c) != std::string_view::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Labels are compared for equality, with no wildcards; an empty list matches no window.
bool window_matches(const std::vector<std::string>& patterns, std::string_view window) {
    for (const std::string& pattern : patterns) {
        if (pattern == window) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<int> PermissionTables::admit(std::string_view name, std::string_view window,
                                           CallOrigin origin) const {
    // A denied name is refused for every window and origin, since the entries stored under it are
    // not looked at.
    if (denied.find(name) != denied.end()) {
        return std::nullopt;
    }
    const auto found = allowed.find(name);
    if (found == allowed.end()) {
        return std::nullopt;
    }
    for (const AllowedEntry& entry : found->second) {
        // Context and window must match within the same entry, and the first such entry supplies
        // the scope. With the built table, "plugin:opener|open_url" from the local window "main"
        // gives 1, "plugin:window|title" gives 0, and either one from a remote origin gives
        // nothing.
        if (entry.context == origin && window_matches(entry.windows, window)) {
            return entry.scope.value_or(0);
        }
    }
    return std::nullopt;
}

bool PermissionTables::url_in_scope(int scope, std::string_view url) const {
    const auto found = scopes.find(scope);
    // An unknown scope number, 0 included in the built table, allows no address.
    if (found == scopes.end()) {
        return false;
    }
    const std::string text(url);
    for (const std::regex& deny : found->second.deny) {
        if (std::regex_match(text, deny)) {
            return false;
        }
    }
    for (const std::regex& allow : found->second.allow) {
        if (std::regex_match(text, allow)) {
            return true;
        }
    }
    return false;
}

PermissionTables build_permission_tables(std::string_view github_web_base,
                                         std::string_view download_page) {
    PermissionTables tables;
    for (const auto& [module, command] : kAllowed) {
        // The label has to stay equal to kMainWindowLabel, which the bridge uses when it asks for
        // the opener's scope.
        AllowedEntry entry{CallOrigin::Local, {"main"}, std::nullopt};
        if (module == "opener" && command == "open_url") {
            entry.scope = kOpenerScope;
        }
        // The key is the full command name as the page sends it, such as "plugin:app|version";
        // admit compares it without any normalising.
        tables.allowed[std::string("plugin:") + std::string(module) + "|" + std::string(command)]
            .push_back(std::move(entry));
    }
    // The web base ends with "/"; the origin is everything before its path.
    std::string_view origin = github_web_base;
    if (origin.ends_with('/')) {
        origin.remove_suffix(1);
    }
    const std::string base = regex_escaped(origin);
    // Owner and repository names as the setup card accepts them; the query values are what
    // URLSearchParams writes for such names.
    const std::string name = "[A-Za-z0-9_.-]+";
    UrlScope scope;
    // Order within the list has no effect, as one match is enough. The query pattern fixes the
    // order of its fields: owner, name, then visibility, which must be private or public.
    for (const std::string& pattern :
         {base + "\\/login\\/device", base + "\\/apps\\/kestravon-sync\\/installations\\/new",
          base + "\\/new\\?owner=" + name + "&name=" + name + "&visibility=(private|public)",
          base + "\\/" + name + "\\/" + name, regex_escaped(download_page)}) {
        scope.allow.emplace_back(pattern, std::regex::ECMAScript);
    }
    // Stored under the same number the opener's entry carries; if the two differed, url_in_scope
    // would find no scope and refuse every address.
    tables.scopes.emplace(kOpenerScope, std::move(scope));
    return tables;
}

}  // namespace kestravon::shell
