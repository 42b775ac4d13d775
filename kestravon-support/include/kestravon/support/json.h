// Strict JSON reading and byte-exact JSON writing.
//
// Every stored file and wire message of the system goes through these functions. Reading is
// stricter than the JSON grammar requires: a key given twice in one object, at any depth, is
// refused, arrays and objects nest at most kMaxDepth levels (deeper text is refused as soon as
// the reader meets the level past it, so no deep document is ever built, copied or freed), and
// integer accessors accept only numbers written without fraction or exponent that fit the
// requested type exactly. Objects keep their members in document order, and writers
// emit members in the order they were inserted, so a record written field by field comes out
// in exactly that order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace kestravon::support::json {

using Value = nlohmann::ordered_json;

// The deepest nesting any reader accepts: a top-level array or object is level 1. Far beyond
// what any record of the system needs, and shallow enough for every recursive walk over a
// document (copy, comparison, writing) to stay within a thread's stack.
inline constexpr std::size_t kMaxDepth = 256;

struct ParseError {
    std::string message;
};

// Parses one JSON text. Leading and trailing white space is allowed; anything else after the
// value is refused. Duplicate keys anywhere in the document are refused, and so is nesting
// deeper than kMaxDepth. `Document` is Value, or nlohmann::json where keys are kept sorted
// (the command bridge's arguments).
template <typename Document = Value>
[[nodiscard]] std::expected<Document, ParseError> parse_strict(std::string_view text);

extern template std::expected<Value, ParseError> parse_strict<Value>(std::string_view);
extern template std::expected<nlohmann::json, ParseError> parse_strict<nlohmann::json>(
    std::string_view);

// A string or key that is not valid UTF-8 cannot be written; the writers say so instead of
// producing text a strict reader would refuse.
struct WriteError {
    std::string message;
    friend bool operator==(const WriteError&, const WriteError&) = default;
};

// Pretty form: every member and element on its own line, two spaces per level, ": " between
// key and value, "[]" and "{}" for empty containers, non-ASCII written unescaped.
enum class FinalNewline { No, Yes };
[[nodiscard]] std::expected<std::string, WriteError> write_pretty(const Value& value,
                                                                  FinalNewline newline);

// Compact form: no white space at all.
[[nodiscard]] std::expected<std::string, WriteError> write_compact(const Value& value);

// For writers that build large JSON text piece by piece: `text` (valid UTF-8) as a string
// literal, escaped exactly as write_compact escapes it, and the size of that literal.
void append_quoted(std::string& out, std::string_view text);
[[nodiscard]] std::size_t quoted_size(std::string_view text);

// Integer accessors that refuse fractions, exponents, floats and out-of-range values.
[[nodiscard]] std::optional<std::int64_t> as_i64(const Value& value);
[[nodiscard]] std::optional<std::uint64_t> as_u64(const Value& value);
[[nodiscard]] std::optional<std::uint32_t> as_u32(const Value& value);

// The string of a string value, or nothing.
[[nodiscard]] std::optional<std::string_view> as_string(const Value& value);

// Member lookup that does not insert; nothing when the value is not an object or lacks the key.
[[nodiscard]] const Value* find_member(const Value& object, std::string_view key);
// The same, and nothing also when the member is null: for members that may be left out or
// written as null, both meaning "none".
[[nodiscard]] const Value* find_present_member(const Value& object, std::string_view key);

// A value read as `T` by the accessors above: std::string, std::string_view (valid while the
// document lives), bool, std::int64_t, std::uint64_t or std::uint32_t. Nothing when the value
// is of another type or out of range.
template <typename T>
[[nodiscard]] std::optional<T> value_as(const Value& value) {
    if constexpr (std::is_same_v<T, std::string_view>) {
        return as_string(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        auto text = as_string(value);
        return text ? std::optional<std::string>(*text) : std::nullopt;
    } else if constexpr (std::is_same_v<T, bool>) {
        return value.is_boolean() ? std::optional<bool>(value.get<bool>()) : std::nullopt;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return as_i64(value);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return as_u64(value);
    } else {
        static_assert(std::is_same_v<T, std::uint32_t>, "no accessor reads this type");
        return as_u32(value);
    }
}

// Why a member could not be read; each reader turns it into its own error and message.
enum class MemberError {
    Missing,    // the key is absent (or the value read from is not an object)
    WrongType,  // the member is there but not a `T` (null included)
};

// The member `key` of `object` read as `T` (see value_as).
template <typename T>
[[nodiscard]] std::expected<T, MemberError> read_member(const Value& object, std::string_view key) {
    const Value* member = find_member(object, key);
    if (member == nullptr) {
        return std::unexpected(MemberError::Missing);
    }
    std::optional<T> read = value_as<T>(*member);
    if (!read) {
        return std::unexpected(MemberError::WrongType);
    }
    return std::move(*read);
}

// A member that may be left out or be null, both read as an empty optional; any other value
// must be a `T` (WrongType otherwise).
template <typename T>
[[nodiscard]] std::expected<std::optional<T>, MemberError> read_optional_member(
    const Value& object, std::string_view key) {
    const Value* member = find_present_member(object, key);
    if (member == nullptr) {
        return std::optional<T>();
    }
    std::optional<T> read = value_as<T>(*member);
    if (!read) {
        return std::unexpected(MemberError::WrongType);
    }
    return read;
}

// The other way round: an optional as its value, or null when it holds none.
template <typename T>
[[nodiscard]] Value value_or_null(const std::optional<T>& value) {
    return value ? Value(*value) : Value(nullptr);
}

// Leaves `object` exactly as `object[key] = value` would, but a key that sorts after the last
// member's key (byte order) is appended without a search of the members before it. Building an
// object from keys that arrive in that order, as they do from a std::map, is thus linear.
void append_member(Value& object, std::string key, Value value);

}  // namespace kestravon::support::json
