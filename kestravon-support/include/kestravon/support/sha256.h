// SHA-256 digests as 64 lowercase hexadecimal digits.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kestravon/support/os_error.h"

namespace kestravon::support {

// The digest of the bytes; fails only when the digest cannot be set up.
[[nodiscard]] std::expected<std::string, OsError> sha256(std::string_view bytes);

// The digest of everything readable from the descriptor's current position, in 64 KiB reads.
[[nodiscard]] std::expected<std::string, OsError> sha256_of_fd(int fd);

}  // namespace kestravon::support
