// SHA-256 digests as 64 lowercase hexadecimal digits, and the raw SHA-1 digest that Git's own
// files end with.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "kestravon/support/os_error.h"

namespace kestravon::support {

// The digest of the bytes; fails only when the digest cannot be set up.
[[nodiscard]] std::expected<std::string, OsError> sha256(std::string_view bytes);

// The digest of everything readable from the descriptor's current position, in 64 KiB reads.
[[nodiscard]] std::expected<std::string, OsError> sha256_of_fd(int fd);

// The 20 bytes of the SHA-1 digest of the bytes; fails only when the digest cannot be set up.
[[nodiscard]] std::expected<std::array<unsigned char, 20>, OsError> sha1_digest(
    std::string_view bytes);

}  // namespace kestravon::support
