// Small UTF-8 helpers shared by the path rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestravon::domain::utf8 {

// Decodes one code point at `pos`; returns its length in bytes, or 0 for an invalid sequence
// (overlong forms, surrogates and values past U+10FFFF are invalid).
std::size_t decode(std::string_view text, std::size_t pos, char32_t& out);

[[nodiscard]] bool is_valid(std::string_view text);

// Calls f(code point) for every code point of valid UTF-8 text.
template <typename F>
void for_each_code_point(std::string_view text, F&& f) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = 0;
        std::size_t n = decode(text, pos, c);
        if (n == 0) {
            return;
        }
        f(c);
        pos += n;
    }
}

// Calls f(code point, raw bytes) for every code point; an invalid byte is passed as U+FFFD
// with its raw byte, so that messages can show any text.
template <typename F>
void for_each_code_point_lossy(std::string_view text, F&& f) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = 0;
        std::size_t n = decode(text, pos, c);
        if (n == 0) {
            f(char32_t{0xfffd}, text.substr(pos, 1));
            pos += 1;
            continue;
        }
        f(c, text.substr(pos, n));
        pos += n;
    }
}

void append(std::string& out, char32_t c);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD, so that any
// bytes (a file name, a path) can be shown.
[[nodiscard]] std::string to_lossy(std::string_view bytes);

// Unicode's White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);

// A control character: general category Cc (U+0000-U+001F and U+007F-U+009F).
[[nodiscard]] constexpr bool is_control(char32_t c) {
    return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
}

// The first `count` code points of the text; a byte that is not part of valid UTF-8 counts as
// one.
[[nodiscard]] std::string_view leading_code_points(std::string_view text, std::size_t count);

// The text without White_Space at either end. Bytes that are not UTF-8 count as content.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// Byte for byte, except that the ASCII letters A-Z and a-z match their other case.
[[nodiscard]] bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace kestravon::domain::utf8
