// The command bridge's router: every call from a page enters here with its name, the label of
// the calling window, its origin and its JSON arguments, and is answered exactly once.
//
// Application commands (plain names) from local content in the window "main" go to the
// command dispatcher; a name it does not handle answers "Command <name> not found". Shell
// commands ("plugin:<module>|<command>") must pass the permission tables ("Command <name> not
// allowed by ACL"); of those allowed, the shell answers the app version and name, the
// clipboard's write_text and the opener's open_url (within its URL scope); any other answers
// "Command <name> not found". Their arguments are read as the application's are
// (kestravon/bridge/arguments.h).
//
// The window routes its page's calls here, and the command driver the lines it reads.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestravon/bridge/answer.h"
#include "kestravon/bridge/command_call.h"
#include "kestravon/platform/facilities.h"
#include "kestravon/shell/shell_context.h"

namespace kestravon::shell {

struct BridgeRequest {
    std::string name;
    std::string window_label;
    CallOrigin origin = CallOrigin::Local;
    nlohmann::json args = nlohmann::json::object();
};

struct BridgeFacilities {
    platform::Clipboard* clipboard = nullptr;
    platform::Opener* opener = nullptr;
};

class BridgeRouter {
  public:
    // `context` and the facilities must outlive the router; `dispatcher` may be empty, when no
    // application command is handled.
    BridgeRouter(const ShellContext& context, BridgeFacilities facilities,
                 bridge::CommandDispatcher dispatcher)
        : context_(context), facilities_(facilities), dispatcher_(std::move(dispatcher)) {}

    void route(const BridgeRequest& request, const bridge::Answer& answer) const;

    // The opener's open_url as the page calls it: the address must be in the URL scope and no
    // application may be named. Link clicks that the window hands over take this road too.
    [[nodiscard]] bridge::BridgeAnswer open_url(const nlohmann::json& args) const;

  private:
    [[nodiscard]] bridge::BridgeAnswer shell_command(std::string_view name,
                                                     const nlohmann::json& args, int scope) const;

    const ShellContext& context_;
    BridgeFacilities facilities_;
    bridge::CommandDispatcher dispatcher_;
};

}  // namespace kestravon::shell
