// Unicode helpers of the change review's text rules (internal to the module).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kestravon/support/json.h"

namespace kestravon::change_review::review_text {

// A worker's value as text: a string as it is, anything else as compact JSON. Text that is not
// UTF-8 (which no parsed reply holds) gives the empty text.
[[nodiscard]] std::string value_text(const support::json::Value& value);

// Compact JSON of any value, or the empty text for one holding text that is not UTF-8.
[[nodiscard]] std::string compact_text(const support::json::Value& value);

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
