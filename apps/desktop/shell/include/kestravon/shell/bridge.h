// The command bridge's router: every call from a page enters here with its name, the label of
// the calling window, its origin and its JSON arguments, and is answered exactly once.
//
// Application commands (plain names) from local content in the window "main" go to the
// command dispatcher; a name it does not handle answers "Command <name> not found". Shell
// commands ("plugin:<module>|<command>") must pass the permission tables ("Command <name> not
// allowed by ACL"); of those allowed, the shell answers the app version and name, the
// clipboard's write_text and the opener's open_url (within its URL scope); any other answers
// "Command <name> not found".
//
// Answers may be given from any thread; Answer delivers only the first and drops the rest, so a
// call is answered once even when a task finishes after the page that asked has gone.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestravon/platform/facilities.h"
#include "kestravon/shell/shell_context.h"

namespace kestravon::shell {

// A command's answer as the page receives it: its JSON value (null for none), or a failure
// text (a bare code, or the shell's own message).
using BridgeAnswer = std::expected<nlohmann::json, std::string>;

class Answer {
  public:
    using Sink = std::function<void(BridgeAnswer)>;
    explicit Answer(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

    // Delivers the answer unless one was delivered already; true when this one went out.
    bool operator()(BridgeAnswer answer) const;
    [[nodiscard]] bool answered() const { return state_->done.load(); }

  private:
    struct State {
        explicit State(Sink s) : sink(std::move(s)) {}
        std::atomic<bool> done{false};
        Sink sink;
    };
    std::shared_ptr<State> state_;
};

// One call of an application command as the dispatcher receives it.
struct CommandCall {
    std::string name;
    nlohmann::json args;  // an object, camelCase keys
    Answer answer;
};

// Takes one call; true when it is one of its commands (it then answers it, now or from a task),
// false when not (it keeps nothing of the call).
using CommandDispatcher = std::function<bool(const CommandCall&)>;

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

// "invalid args `<key>` for command `<name>`: <reason>"
[[nodiscard]] std::string invalid_args_text(std::string_view command, std::string_view key,
                                            std::string_view reason);
// The decoder's reason for a value of the wrong type: "invalid type: <kind>, expected
// <expected>", the kind being null, boolean, number, string, sequence or map.
[[nodiscard]] std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);

class BridgeRouter {
  public:
    // `context` and the facilities must outlive the router; `dispatcher` may be empty, when no
    // application command is handled.
    BridgeRouter(const ShellContext& context, BridgeFacilities facilities,
                 CommandDispatcher dispatcher)
        : context_(context), facilities_(facilities), dispatcher_(std::move(dispatcher)) {}

    void route(const BridgeRequest& request, const Answer& answer) const;

    // The opener's open_url as the page calls it: the address must be in the URL scope and no
    // application may be named. Link clicks that the window hands over take this road too.
    [[nodiscard]] BridgeAnswer open_url(const nlohmann::json& args) const;

  private:
    [[nodiscard]] BridgeAnswer shell_command(std::string_view name, const nlohmann::json& args,
                                             int scope) const;

    const ShellContext& context_;
    BridgeFacilities facilities_;
    CommandDispatcher dispatcher_;
};

}  // namespace kestravon::shell
