// Unicode helpers of the change review's text rules (internal to the module).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestravon::change_review::review_text {

// The full Unicode lower-case mapping of UTF-8 text (bytes that are not UTF-8 become U+FFFD).
[[nodiscard]] std::string lower_case(std::string_view text);

// Unicode White_Space.
[[nodiscard]] bool is_white_space(char32_t c);

// The text without leading and trailing Unicode white space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);
// The text without trailing Unicode white space.
[[nodiscard]] std::string_view trim_trailing_white_space(std::string_view text);

// The first `limit` characters (Unicode scalar values; a byte that is not UTF-8 counts as one)
// followed by "…", or the text itself when it is not longer than that.
[[nodiscard]] std::string cut_characters(std::string_view text, std::size_t limit);

}  // namespace kestravon::change_review::review_text
