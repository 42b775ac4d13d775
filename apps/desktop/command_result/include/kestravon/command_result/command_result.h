// What a command body answers the interface: a JSON value (null for a command without one), or
// one bare snake_case code that the interface turns into its own message.
//
// A body is a plain function (a coroutine when it runs on the executor) of typed arguments and
// the shared state. Below it, modules fail with their own error types; the body is where such
// an error becomes its code, and nothing else of it reaches the interface.
//
// A code a body answers by itself is written as a ListedCode of the group of codes its module
// lists for the command table (each module's command_codes.h), so that the table's rows, and the
// page's command surface generated from them, know every code a command can answer:
//   return failure<kRebindCodes>("join_requires_empty_directories");
// A code its group does not hold does not compile, and failure() takes no text: only a module's
// error value (whose code its module's table gives) or a ListedCode.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <expected>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kestravon/support/json.h"

namespace kestravon::command_result {

// A module's error value, whose code that module's own table gives: through a code() member, or
// a code() or error_code() function beside its type (found by argument-dependent lookup). Text
// is none: a code a body answers by itself is a ListedCode.
template <typename Error>
concept ModuleError = !std::is_convertible_v<const Error&, std::string_view> &&
                      (
                          requires(const Error& error) {
                              { error.code() } -> std::convertible_to<std::string_view>;
                          } ||
                          requires(const Error& error) {
                              { code(error) } -> std::convertible_to<std::string_view>;
                          } ||
                          requires(const Error& error) {
                              { error_code(error) } -> std::convertible_to<std::string_view>;
                          });

// The code of a module's error value; a copy, since a code() may give its text by value.
template <ModuleError Error>
[[nodiscard]] std::string code_of(const Error& error) {
    if constexpr (requires { error.code(); }) {
        return std::string(std::string_view(error.code()));
    } else if constexpr (requires { code(error); }) {
        return std::string(std::string_view(code(error)));
    } else {
        return std::string(std::string_view(error_code(error)));
    }
}

template <const auto& Group>
class ListedCode;

// Made only by the two failure() below, so that no code reaches the interface around its group.
class CommandError;
using CommandResult = std::expected<support::json::Value, CommandError>;

class CommandError {
  public:
    std::string code;

    friend bool operator==(const CommandError&, const CommandError&) = default;

  private:
    explicit CommandError(std::string checked) : code(std::move(checked)) {}

    template <ModuleError Error>
    friend CommandResult failure(const Error& error);
    template <const auto& Group>
    friend CommandResult failure(ListedCode<Group> code);
};

// The code of a module's error value.
template <ModuleError Error>
[[nodiscard]] CommandResult failure(const Error& error) {
    return std::unexpected(CommandError(code_of(error)));
}

namespace detail {
// Not constexpr: reaching it while a ListedCode is made is what fails the compilation.
void the_code_is_not_in_its_group();
}  // namespace detail

// A code of Group (an array of std::string_view), checked when the program is compiled.
template <const auto& Group>
class ListedCode {
  public:
    // NOLINTNEXTLINE(google-explicit-constructor): written as the literal it checks
    consteval ListedCode(const char* code) : ListedCode(std::string_view(code)) {}
    // A code another header names as a constant.
    consteval explicit ListedCode(std::string_view code) : code_(code) {
        if (std::ranges::find(Group, code_) == std::ranges::end(Group)) {
            detail::the_code_is_not_in_its_group();
        }
    }

    [[nodiscard]] constexpr std::string_view view() const { return code_; }

  private:
    std::string_view code_;
};

template <const auto& Group>
[[nodiscard]] CommandResult failure(ListedCode<Group> code) {
    return std::unexpected(CommandError(std::string(code.view())));
}

// The checked code as text, for a body that hands it on before answering it.
template <const auto& Group>
[[nodiscard]] constexpr std::string_view listed_code(ListedCode<Group> code) {
    return code.view();
}

}  // namespace kestravon::command_result
