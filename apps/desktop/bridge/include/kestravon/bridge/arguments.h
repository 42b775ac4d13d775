// A call's arguments read as the page's decoder reads them, and the texts of its refusals, the
// same for the application's commands and the shell's.
//
// A key is looked up in the arguments object; arguments that are no object hold no key. A
// required value that is missing is refused with "invalid args `<key>` for command `<name>`:
// command <name> missing required key <key>", one of the wrong type with "invalid args `<key>`
// for command `<name>`: invalid type: <kind>, expected <expected>", the kind being null, boolean,
// number, string, sequence or map. An optional text that is absent or null is none. Integers are
// signed 64-bit: a larger one is "invalid value: integer `<n>`, expected i64", a fraction
// "invalid type: floating point `<n>`, expected i64".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestravon::bridge {

// A value read from the arguments, or the refusal text.
template <typename T>
using Decoded = std::expected<T, std::string>;

// "invalid args `<key>` for command `<name>`: <reason>"
[[nodiscard]] std::string invalid_args_text(std::string_view command, std::string_view key,
                                            std::string_view reason);
// "invalid type: <kind>, expected <expected>"
[[nodiscard]] std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);

class ArgumentReader {
  public:
    // `command` and `args` must outlive the reader.
    ArgumentReader(std::string_view command, const nlohmann::json& args)
        : command_(command), args_(args) {}

    [[nodiscard]] Decoded<std::string> text(const char* key) const;
    [[nodiscard]] Decoded<std::optional<std::string>> optional_text(const char* key) const;
    [[nodiscard]] Decoded<bool> boolean(const char* key) const;
    [[nodiscard]] Decoded<std::int64_t> integer(const char* key) const;

  private:
    [[nodiscard]] const nlohmann::json* find(const char* key) const;
    [[nodiscard]] std::string missing(const char* key) const;

    std::string_view command_;
    const nlohmann::json& args_;
};

}  // namespace kestravon::bridge
