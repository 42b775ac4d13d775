// The escapes of the compact writer, for the writers that build JSON text themselves.
#pragma once

#include <string_view>

namespace kestravon::support::json::detail {

// Appends one byte of a string's UTF-8 text as the compact writer writes it: '"', '\' and the
// control characters escaped, every other byte as it is. `Out` takes std::string_view.
template <typename Out>
void append_escaped(Out& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
        case '"':
            out.append(std::string_view("\\\""));
            return;
        case '\\':
            out.append(std::string_view("\\\\"));
            return;
        case '\b':
            out.append(std::string_view("\\b"));
            return;
        case '\f':
            out.append(std::string_view("\\f"));
            return;
        case '\n':
            out.append(std::string_view("\\n"));
            return;
        case '\r':
            out.append(std::string_view("\\r"));
            return;
        case '\t':
            out.append(std::string_view("\\t"));
            return;
        default:
            break;
    }
    if (c < 0x20) {
        const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
        out.append(std::string_view(escaped, sizeof escaped));
        return;
    }
    const char plain = static_cast<char>(c);
    out.append(std::string_view(&plain, 1));
}

// The bytes append_escaped appends for `c`.
[[nodiscard]] constexpr std::size_t escaped_size(unsigned char c) {
    switch (c) {
        case '"':
        case '\\':
        case '\b':
        case '\f':
        case '\n':
        case '\r':
        case '\t':
            return 2;
        default:
            return c < 0x20 ? 6 : 1;
    }
}

}  // namespace kestravon::support::json::detail
