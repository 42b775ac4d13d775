// Early returns of a failed std::expected, so that a chain of steps reads as its steps.
//
// KESTRAVON_TRY(name, expression): evaluates a std::expected, keeps it as `name`, and returns
// its error from the enclosing function when it holds one. The enclosing function's result
// must be a std::expected whose error type the expression's error converts to. `name` holds a
// value afterwards, reached as *name or name->member.
//
// KESTRAVON_TRY(expression): the same for a step whose value nobody reads (a
// std::expected<void, E>, or one whose value is not needed): it returns the error, and
// otherwise lets the function go on with nothing kept.
//
// KESTRAVON_CO_TRY(name, expression) and KESTRAVON_CO_TRY(expression): the same two forms for
// a coroutine, whose result (asio::awaitable<std::expected<...>>) is handed back with
// co_return. The expression may itself co_await.
//
// Which form is meant follows from the number of arguments. An expression with a comma outside
// parentheses (a template argument list) must be wrapped in parentheses of its own.
//
// A step whose error needs turning into another module's error is better written out than
// wrapped here.
#pragma once

#include <expected>
#include <utility>

#define KESTRAVON_TRY_PICK_(one, two, form, ...) form

#define KESTRAVON_TRY_VALUE_(give_back, var, expr)         \
    auto var = (expr);                                     \
    if (!var) {                                            \
        give_back std::unexpected(std::move(var).error()); \
    }

#define KESTRAVON_TRY_STEP_(give_back, expr)                                   \
    do {                                                                       \
        if (auto kestravon_try_step_ = (expr); !kestravon_try_step_) {         \
            give_back std::unexpected(std::move(kestravon_try_step_).error()); \
        }                                                                      \
    } while (false)

#define KESTRAVON_TRY(...)                                                        \
    KESTRAVON_TRY_PICK_(__VA_ARGS__, KESTRAVON_TRY_VALUE_, KESTRAVON_TRY_STEP_, ) \
    (return, __VA_ARGS__)

#define KESTRAVON_CO_TRY(...)                                                     \
    KESTRAVON_TRY_PICK_(__VA_ARGS__, KESTRAVON_TRY_VALUE_, KESTRAVON_TRY_STEP_, ) \
    (co_return, __VA_ARGS__)
