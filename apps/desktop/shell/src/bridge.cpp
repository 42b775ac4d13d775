/*
 * Takes a command request from the page and sends it one of two ways: plain names go to the
 * application's dispatcher, "plugin:" names go through the permission tables to the few commands
 * the shell runs itself. The result travels back through Answer, whose state lets the first call
 * through and drops later ones. Failures are texts in the unexpected half of BridgeAnswer, so a
 * refusal, a bad argument and a failed facility reach the page the same way.
 */
#include "kestravon/shell/bridge.h"

#include <fmt/format.h>

namespace kestravon::shell {
namespace {

std::string not_found(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

// The JSON type names the decoder uses in its mismatch text.
std::string_view json_type(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return "boolean";
        case nlohmann::json::value_t::string:
            return "string";
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            // Signed, unsigned and floating-point values are separate kinds in the library, and
            // all of them are reported under this one word.
            return "number";
    }
}

// A required text argument of a shell command; the failure text when it is missing or no
// string.
std::expected<std::string, std::string> text_argument(std::string_view command,
                                                      const nlohmann::json& args, const char* key) {
    // This test must precede args[key]: on a const json the operator cannot insert a missing key,
    // and reading one is undefined.
    if (!args.is_object() || !args.contains(key)) {
        return std::unexpected(invalid_args_text(
            command, key, fmt::format("command {} missing required key {}", command, key)));
    }
    const nlohmann::json& value = args[key];
    if (!value.is_string()) {
        return std::unexpected(
            invalid_args_text(command, key, invalid_type_text(value, "a string")));
    }
    return value.get<std::string>();
}

}  // namespace

bool Answer::operator()(BridgeAnswer answer) const {
    bool expected = false;
    // The exchange lets exactly one caller turn done from false to true, even when several threads
    // answer at once. The flag is set before the sink runs, so a sink that answers again gets
    // false instead of a second delivery.
    if (!state_->done.compare_exchange_strong(expected, true)) {
        return false;
    }
    state_->sink(std::move(answer));
    return true;
}

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// For the value 5 and "a string" the text is "invalid type: number, expected a string"; the value
// itself is not shown.
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json_type(value), expected);
}

void BridgeRouter::route(const BridgeRequest& request, const Answer& answer) const {
    const std::string& name = request.name;
    if (!name.starts_with("plugin:")) {
        // Application commands are the page's own; only the main window's local page may call
        // them, like the shell commands.
        if (request.origin != CallOrigin::Local || request.window_label != kMainWindowLabel) {
            answer(std::unexpected(fmt::format("Command {} not allowed by ACL", name)));
            return;
        }
        // Arguments that are no object become an empty one, so the dispatcher can look up keys
        // without checking the kind first.
        nlohmann::json args = request.args.is_object() ? request.args : nlohmann::json::object();
        // A false return means the dispatcher does not know the name. If it had already used its
        // copy of the answer, the not-found text below would simply be dropped.
        if (!dispatcher_ || !dispatcher_(CommandCall{name, std::move(args), answer})) {
            answer(std::unexpected(not_found(name)));
        }
        return;
    }
    const std::optional<int> scope =
        context_.permissions.admit(name, request.window_label, request.origin);
    // This tests whether there is a number, not its value: 0 is an admitted command without a
    // scope.
    if (!scope) {
        answer(std::unexpected(fmt::format("Command {} not allowed by ACL", name)));
        return;
    }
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
        auto text = text_argument("write_text", args, "text");
        if (!text) {
            return std::unexpected(text.error());
        }
        // The argument is checked before the facility, so a malformed call gets the same text
        // whether or not a clipboard is installed.
        if (facilities_.clipboard == nullptr) {
            return std::unexpected(not_found(name));
        }
        if (auto written = facilities_.clipboard->write_text(*text); !written) {
            return std::unexpected(platform::platform_error_text(written.error()));
        }
        return nlohmann::json(nullptr);
    }
    // An opener entry without a scope yields 0 and falls through to not found, so no address is
    // opened without a scope to check it against.
    if (name == "plugin:opener|open_url" && scope != 0) {
        return open_url(args);
    }
    // Being admitted does not mean being implemented: "plugin:window|title" is in the allowed
    // table, yet it ends here.
    return std::unexpected(not_found(name));
}

BridgeAnswer BridgeRouter::open_url(const nlohmann::json& args) const {
    auto url = text_argument("open_url", args, "url");
    if (!url) {
        return std::unexpected(url.error());
    }
    std::string with;
    // A missing key, null and an empty string all leave "with" empty and count as naming no
    // application.
    if (args.contains("with") && !args["with"].is_null()) {
        if (!args["with"].is_string()) {
            return std::unexpected(
                invalid_args_text("open_url", "with", invalid_type_text(args["with"], "a string")));
        }
        with = args["with"].get<std::string>();
    }
    // No scope entry names an application, so a request that names one never matches.
    const auto scope =
        context_.permissions.admit("plugin:opener|open_url", kMainWindowLabel, CallOrigin::Local);
    // The order matters: scope is dereferenced only after it is known to hold a number.
    if (!with.empty() || !scope || !context_.permissions.url_in_scope(*scope, *url)) {
        return std::unexpected(with.empty()
                                   ? fmt::format("Not allowed to open url {}", *url)
                                   : fmt::format("Not allowed to open url {} with {}", *url, with));
    }
    if (facilities_.opener == nullptr) {
        return std::unexpected(not_found("plugin:opener|open_url"));
    }
    if (auto opened = facilities_.opener->open_url(*url); !opened) {
        return std::unexpected(platform::platform_error_text(opened.error()));
    }
    return nlohmann::json(nullptr);
}

}  // namespace kestravon::shell
