// Character classes the engine's texts are judged by: Unicode White_Space (the control
// characters are domain::utf8::is_control).
#pragma once

#include <string_view>

namespace kestravon::dev_sync {

[[nodiscard]] bool is_unicode_white_space(char32_t c);

// Valid UTF-8 text holding at least one character that is not white space.
[[nodiscard]] bool has_visible_character(std::string_view text);
// The text without trailing white space (valid UTF-8 expected).
[[nodiscard]] std::string_view trim_white_space_end(std::string_view text);
// The text without leading and trailing white space (valid UTF-8 expected).
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace kestravon::dev_sync
