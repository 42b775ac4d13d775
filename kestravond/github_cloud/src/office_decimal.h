// The unsigned decimals an Office package writes: the numbers in its part names and the
// indexes and row numbers in its cells. At most 64 bits; anything else is no number.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace kestravon::github_cloud::office {

// What stands for "no number" where a number orders things (it sorts last).
inline constexpr std::uint64_t kNoNumber = std::numeric_limits<std::uint64_t>::max();

// An unsigned decimal with an optional leading '+'; nothing when empty, not all digits, or
// beyond 64 bits.
inline std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (kNoNumber - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace kestravon::github_cloud::office
