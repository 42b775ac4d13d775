// Text shaping for the change review: the values of evidence items and the lines of the
// commit message (ChangeReview::git_commit_message, declared with the review).
//
// Character counts are Unicode scalar values; white space is Unicode White_Space.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestravon/support/json.h"

namespace kestravon::change_review {

// What a redacted evidence value shows instead of its content.
inline constexpr std::string_view hidden_content_marker = "[敏感内容已隐藏]";

// The text on one line: runs of white space become one space, leading and trailing white
// space disappear; longer than 120 characters, it is cut after 120 and "…" is appended.
[[nodiscard]] std::string one_line(std::string_view text);

// Whether an evidence value is shown or hidden behind the marker.
enum class Redacted { No, Yes };

// The "before" or "after" of an evidence item: nothing without a value; the marker when
// redacted; a JSON string's text or any other value's compact JSON, trimmed, cut after 240
// characters with "…".
[[nodiscard]] std::optional<std::string> display_value(
    const std::optional<support::json::Value>& value, Redacted redacted);

// "<n> B" below 1024, else KiB or MiB with one decimal (the nearest, halves to even).
[[nodiscard]] std::string format_bytes(std::uint64_t size);

}  // namespace kestravon::change_review
