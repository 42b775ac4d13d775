// ASCII case folding for the texts of protocols and formats (schemes and host names, Git's
// messages and object ids, file extensions): only 'A' to 'Z' change, every other byte (those of
// UTF-8 included) stays as it is, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace kestravon::support {

[[nodiscard]] constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] std::string ascii_lower(std::string_view text);

}  // namespace kestravon::support
