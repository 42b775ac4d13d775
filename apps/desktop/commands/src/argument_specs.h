// The arguments a command takes, as its row in the command table names them: each spec is one
// key and the kind of value under it, read with the bridge's argument reader. A row lists its
// specs in the command's order; they are read in that order and the first refusal is the
// command's answer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "kestravon/bridge/arguments.h"

namespace kestravon::commands::detail {

// A key written in a row: "workspaceId", "mappingKind", ...
template <std::size_t N>
struct Key {
    // Not explicit: rows write their keys as plain literals.
    constexpr Key(const char (&text)[N]) { std::copy_n(text, N, chars); }
    char chars[N]{};
};

// A required string.
template <Key K>
struct Text {
    using type = std::string;
    static bridge::Decoded<type> read(const bridge::ArgumentReader& reader) {
        return reader.text(K.chars);
    }
};

// A string that may be absent or null.
template <Key K>
struct OptionalText {
    using type = std::optional<std::string>;
    static bridge::Decoded<type> read(const bridge::ArgumentReader& reader) {
        return reader.optional_text(K.chars);
    }
};

// A required boolean.
template <Key K>
struct Flag {
    using type = bool;
    static bridge::Decoded<type> read(const bridge::ArgumentReader& reader) {
        return reader.boolean(K.chars);
    }
};

// A required signed 64-bit integer.
template <Key K>
struct Integer {
    using type = std::int64_t;
    static bridge::Decoded<type> read(const bridge::ArgumentReader& reader) {
        return reader.integer(K.chars);
    }
};

// The values of `Specs`, in order, or the first refusal.
template <typename... Specs>
bridge::Decoded<std::tuple<typename Specs::type...>> read_arguments(
    const bridge::ArgumentReader& reader) {
    std::optional<std::string> refused;
    [[maybe_unused]] const auto one = [&]<typename Spec>() -> typename Spec::type {
        if (refused) {
            return {};
        }
        auto value = Spec::read(reader);
        if (!value) {
            refused = std::move(value.error());
            return {};
        }
        return std::move(*value);
    };
    // The elements of a braced list are evaluated in order: once one is refused, the rest is
    // not read.
    std::tuple<typename Specs::type...> values{one.template operator()<Specs>()...};
    if (refused) {
        return std::unexpected(std::move(*refused));
    }
    return values;
}

}  // namespace kestravon::commands::detail
