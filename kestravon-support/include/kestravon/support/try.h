// KESTRAVON_TRY(name, expression): evaluates a std::expected, keeps it as `name`, and returns
// its error from the enclosing function when it holds one. The enclosing function's result
// must be a std::expected whose error type the expression's error converts to.
#pragma once

#include <expected>
#include <utility>

#define KESTRAVON_TRY(var, expr)                        \
    auto var = (expr);                                  \
    if (!var) {                                         \
        return std::unexpected(std::move(var).error()); \
    }
