// Early returns of a failed std::expected, so that a chain of steps reads as its steps.
//
// KESTRAVON_TRY(name, expression): evaluates a std::expected, keeps it as `name`, and returns
// its error from the enclosing function when it holds one. The enclosing function's result
// must be a std::expected whose error type the expression's error converts to.
//
// KESTRAVON_CO_TRY(name, expression): the same for a coroutine, whose result
// (asio::awaitable<std::expected<...>>) is handed back with co_return. The expression may
// itself co_await.
//
// Either way `name` holds a value afterwards, reached as *name or name->member. A step whose
// error needs turning into another module's error is better written out than wrapped here.
#pragma once

#include <expected>
#include <utility>

#define KESTRAVON_TRY(var, expr)                        \
    auto var = (expr);                                  \
    if (!var) {                                         \
        return std::unexpected(std::move(var).error()); \
    }

#define KESTRAVON_CO_TRY(var, expr)                        \
    auto var = (expr);                                     \
    if (!var) {                                            \
        co_return std::unexpected(std::move(var).error()); \
    }
