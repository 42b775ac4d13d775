// The default window icon: 512 x 512 pixels, 8-bit RGBA, rows from the top, uncompressed, in
// the program's read-only data (lent, never copied).
#pragma once

#include <cstdint>
#include <span>

namespace kestravon::shell {

inline constexpr int kWindowIconSize = 512;

[[nodiscard]] std::span<const std::uint8_t> default_window_icon();

}  // namespace kestravon::shell
