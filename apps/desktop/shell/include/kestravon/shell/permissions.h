// What the page may call of the shell's own commands ("plugin:<module>|<command>"), from which
// window and origin, and which addresses the opener may open.
//
// Each of the 94 allowed names has one entry: local content, window "main", no scope except the
// opener's open_url, which carries the URL scope. Nothing is denied by name; what the allowed
// table does not list is refused. The URL scope is matched against the address exactly as the
// page sent it: the device-login and App-installation pages, the new-repository page with its
// owner, name and visibility, and repository pages, each on the configured GitHub web base; and
// the configured download page itself, which the version chip offers where this run cannot
// install an update.
#pragma once

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace kestravon::shell {

enum class CallOrigin { Local, Remote };

struct AllowedEntry {
    CallOrigin context = CallOrigin::Local;
    std::vector<std::string> windows;
    std::optional<int> scope;
};

struct UrlScope {
    std::vector<std::regex> allow;
    std::vector<std::regex> deny;
};

struct PermissionTables {
    std::map<std::string, std::vector<AllowedEntry>, std::less<>> allowed;
    std::map<std::string, std::vector<AllowedEntry>, std::less<>> denied;
    std::map<int, UrlScope> scopes;

    // The scope number of the matching entry (0 when it has none), or nothing when refused.
    [[nodiscard]] std::optional<int> admit(std::string_view name, std::string_view window,
                                           CallOrigin origin) const;
    // Whether the opener may open this address (asked with no application named).
    [[nodiscard]] bool url_in_scope(int scope, std::string_view url) const;
};

// `github_web_base` is the configured web base ("https://github.com/"); its scheme, host and
// port make the scope's addresses. `download_page` is the configured download page, allowed
// exactly as written.
[[nodiscard]] PermissionTables build_permission_tables(std::string_view github_web_base,
                                                       std::string_view download_page);

}  // namespace kestravon::shell
