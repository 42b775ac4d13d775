// Character-level checks that the record rules share: Unicode white space at the ends, control
// characters, and lengths in characters. Text that is not valid UTF-8 has no characters to
// count; the checks below treat it as failing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestravon::store::detail {

// Limits of a project record that both its rules and its migration from older versions keep.
inline constexpr std::size_t kMaxLinkedSources = 64;
inline constexpr std::size_t kMaxSourceNameBytes = 120;

// The text with Unicode White_Space code points removed from both ends, or nothing when the
// text is not valid UTF-8.
[[nodiscard]] std::optional<std::string_view> trim_white_space(std::string_view text);

// True when the text is valid UTF-8 and holds no code point of category Cc.
[[nodiscard]] bool free_of_controls(std::string_view text);

// Number of code points of valid UTF-8 text, or nothing.
[[nodiscard]] std::optional<std::size_t> character_count(std::string_view text);

// True when every byte is an ASCII lowercase letter, digit or '-', and the length is 1 to 64.
[[nodiscard]] bool valid_record_id(std::string_view id);

}  // namespace kestravon::store::detail
