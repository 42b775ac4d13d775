/*
 * Routes the page's commands as one decision per request: application names need the main window's
 * local page and then a dispatcher, "plugin:" names need an entry in the permission tables and
 * then a branch in shell_command. Arguments are read through bridge::ArgumentReader, and the
 * functions below return a BridgeAnswer that route alone hands to the Answer. The opener adds a
 * second check, matching the address itself against the scope the tables give.
 */
#include "kestravon/shell/bridge_router.h"

#include <fmt/format.h>

#include "kestravon/bridge/arguments.h"
#include "kestravon/support/try.h"

namespace kestravon::shell {
namespace {

using bridge::BridgeAnswer;

std::string not_found(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

}  // namespace

void BridgeRouter::route(const BridgeRequest& request, const bridge::Answer& answer) const {
    const std::string& name = request.name;
    if (!name.starts_with("plugin:")) {
        // Application commands are the page's own; only the main window's local page may call
        // them, like the shell commands.
        if (request.origin != CallOrigin::Local || request.window_label != kMainWindowLabel) {
            answer(std::unexpected(fmt::format("Command {} not allowed by ACL", name)));
            return;
        }
        nlohmann::json args = request.args.is_object() ? request.args : nlohmann::json::object();
        // The answer goes along with the call, so a dispatcher that accepts it may reply later;
        // route answers here only when there is no dispatcher or it returns false.
        if (!dispatcher_ || !dispatcher_(bridge::CommandCall{name, std::move(args), answer})) {
            answer(std::unexpected(not_found(name)));
        }
        return;
    }
    const std::optional<int> scope =
        context_.permissions.admit(name, request.window_label, request.origin);
    if (!scope) {
        answer(std::unexpected(fmt::format("Command {} not allowed by ACL", name)));
        return;
    }
    // Shell commands finish before route returns, unlike dispatched ones, so their result is
    // passed on directly.
    answer(shell_command(name, request.args, *scope));
}

BridgeAnswer BridgeRouter::shell_command(std::string_view name, const nlohmann::json& args,
                                         int scope) const {
    if (name == "plugin:app|version") {
        return nlohmann::json(context_.config.version);
    }
    if (name == "plugin:app|name") {
        return nlohmann::json(context_.package.name);
    }
    if (name == "plugin:clipboard-manager|write_text") {
        // The macro's variable wraps the value, hence the dereference where the text is used.
        KESTRAVON_TRY(text, bridge::ArgumentReader("write_text", args).text("text"));
        if (facilities_.clipboard == nullptr) {
            return std::unexpected(not_found(name));
        }
        if (auto written = facilities_.clipboard->write_text(*text); !written) {
            return std::unexpected(platform::platform_error_text(written.error()));
        }
        return nlohmann::json(nullptr);
    }
    if (name == "plugin:opener|open_url" && scope != 0) {
        return open_url(args);
    }
    // Names that are allowed but have no branch above end here, as does open_url when its entry
    // carries no scope.
    return std::unexpected(not_found(name));
}

BridgeAnswer BridgeRouter::open_url(const nlohmann::json& args) const {
    const bridge::ArgumentReader reader("open_url", args);
    KESTRAVON_TRY(url, reader.text("url"));
    KESTRAVON_TRY(named, reader.optional_text("with"));
    // Two layers are unwrapped here: the read that succeeded, then the optional value. An absent
    // "with" becomes the empty string, which the check below takes as no application named.
    const std::string with = named->value_or("");
    // No scope entry names an application, so a request that names one never matches.
    const auto scope =
        context_.permissions.admit("plugin:opener|open_url", kMainWindowLabel, CallOrigin::Local);
    if (!with.empty() || !scope || !context_.permissions.url_in_scope(*scope, *url)) {
        return std::unexpected(with.empty()
                                   ? fmt::format("Not allowed to open url {}", *url)
                                   : fmt::format("Not allowed to open url {} with {}", *url, with));
    }
    // Checked after the scope, so a forbidden address is refused with the same text whether or not
    // an opener is installed.
    if (facilities_.opener == nullptr) {
        return std::unexpected(not_found("plugin:opener|open_url"));
    }
    if (auto opened = facilities_.opener->open_url(*url); !opened) {
        return std::unexpected(platform::platform_error_text(opened.error()));
    }
    return nlohmann::json(nullptr);
}

}  // namespace kestravon::shell
