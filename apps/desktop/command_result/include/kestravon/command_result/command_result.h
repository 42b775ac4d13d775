// What a command body answers the interface: a JSON value (null for a command without one), or
// one bare snake_case code that the interface turns into its own message.
//
// A body is a plain function (a coroutine when it runs on the executor) of typed arguments and
// the shared state. Below it, modules fail with their own error types; the body is where such
// an error becomes its code, and nothing else of it reaches the interface.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kestravon/support/json.h"

namespace kestravon::command_result {

struct CommandError {
    std::string code;

    friend bool operator==(const CommandError&, const CommandError&) = default;
};

using CommandResult = std::expected<support::json::Value, CommandError>;

[[nodiscard]] inline CommandResult failure(std::string_view code) {
    return std::unexpected(CommandError{std::string(code)});
}

}  // namespace kestravon::command_result
