/*
 * Reads typed values out of a command's arguments and words the refusals. Each typed method looks
 * its key up through find, checks the JSON type without converting between types, and returns the
 * value or a reason wrapped by invalid_args_text. Because find returns null both for an absent key
 * and for arguments that are no object, the required readers refuse the two alike and
 * optional_text takes both as none.
 */
#include "kestravon/bridge/arguments.h"

#include <fmt/format.h>

#include <limits>

namespace kestravon::bridge {
namespace {

// The JSON type names the decoder uses in its mismatch text.
std::string_view json_type(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return "boolean";
        case nlohmann::json::value_t::string:
            return "string";
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        // Signed, unsigned and floating-point values are distinct types in nlohmann::json but
        // share this one word.
        default:
            return "number";
    }
}

// The decoder's description of a number that is no signed 64-bit integer.
std::string integer_mismatch(const nlohmann::json& value) {
    // integer() has already accepted the unsigned values that fit, so one arriving here is too
    // large, such as 9223372036854775808.
    if (value.is_number_unsigned()) {
        return fmt::format("invalid value: integer `{}`, expected i64", value.dump());
    }
    if (value.is_number_float()) {
        return fmt::format("invalid type: floating point `{}`, expected i64", value.dump());
    }
    return invalid_type_text(value, "i64");
}

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string invalid_type_text(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json_type(value), expected);
}

Decoded<std::string> ArgumentReader::text(const char* key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr) {
        return std::unexpected(missing(key));
    }
    // A key that is present but null is refused here as a wrong type, not as missing.
    if (!value->is_string()) {
        return std::unexpected(
            invalid_args_text(command_, key, invalid_type_text(*value, "a string")));
    }
    return value->get<std::string>();
}

Decoded<std::optional<std::string>> ArgumentReader::optional_text(const char* key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr || value->is_null()) {
        return std::optional<std::string>();
    }
    if (!value->is_string()) {
        return std::unexpected(
            invalid_args_text(command_, key, invalid_type_text(*value, "a string")));
    }
    return std::optional<std::string>(value->get<std::string>());
}

Decoded<bool> ArgumentReader::boolean(const char* key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr) {
        return std::unexpected(missing(key));
    }
    if (!value->is_boolean()) {
        return std::unexpected(
            invalid_args_text(command_, key, invalid_type_text(*value, "a boolean")));
    }
    return value->get<bool>();
}

Decoded<std::int64_t> ArgumentReader::integer(const char* key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr) {
        return std::unexpected(missing(key));
    }
    // is_number_integer() is also true for unsigned values, which need the range check below. The
    // parser stores 5 as unsigned and -5 as signed, so -5 returns here.
    if (value->is_number_integer() && !value->is_number_unsigned()) {
        return value->get<std::int64_t>();
    }
    // Compared as unsigned so that nothing wraps: 9223372036854775807 passes, while one more would
    // turn negative in the cast.
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(value->get<std::uint64_t>());
    }
    return std::unexpected(invalid_args_text(command_, key, integer_mismatch(*value)));
}

const nlohmann::json* ArgumentReader::find(const char* key) const {
    if (!args_.is_object()) {
        return nullptr;
    }
    // The returned pointer refers into args_, so it is good only while the caller's object lives
    // unchanged.
    const auto found = args_.find(key);
    return found == args_.end() ? nullptr : &*found;
}

std::string ArgumentReader::missing(const char* key) const {
    return invalid_args_text(command_, key,
                             fmt::format("command {} missing required key {}", command_, key));
}

}  // namespace kestravon::bridge
