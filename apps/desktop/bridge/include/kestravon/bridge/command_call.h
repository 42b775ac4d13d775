// One call of an application command as the page's router hands it on, and the interface of
// whoever takes such calls: the command dispatcher.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "kestravon/bridge/answer.h"

namespace kestravon::bridge {

struct CommandCall {
    std::string name;
    nlohmann::json args;  // an object, camelCase keys
    Answer answer;
};

// Takes one call; true when it is one of its commands (it then answers it, now or from a task),
// false when not (it keeps nothing of the call).
using CommandDispatcher = std::function<bool(const CommandCall&)>;

}  // namespace kestravon::bridge
