// ASCII case folding and hexadecimal digits for the texts of protocols and formats (schemes and
// host names, Git's messages and object ids, digests, percent escapes, file extensions): only
// 'A' to 'Z' fold, every other byte (those of UTF-8 included) stays as it is, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace kestravon::support {

[[nodiscard]] constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] std::string ascii_lower(std::string_view text);

// Which letters count as hexadecimal digits: Git and our digests write only lower case, while
// percent escapes and most protocol fields take either.
enum class HexLetters { Any, LowerOnly };

// The value (0 to 15) of a hexadecimal digit, or -1 for any other byte.
[[nodiscard]] constexpr int hex_digit_value(char c, HexLetters letters = HexLetters::Any) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (letters == HexLetters::Any && c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

[[nodiscard]] constexpr bool is_hex_digit(char c, HexLetters letters = HexLetters::Any) {
    return hex_digit_value(c, letters) >= 0;
}

// Whether every byte of `text` is a hexadecimal digit; true for an empty text, so callers check
// the length they need first.
[[nodiscard]] bool is_hex_text(std::string_view text, HexLetters letters = HexLetters::Any);

}  // namespace kestravon::support
