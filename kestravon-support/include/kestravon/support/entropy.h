// Random identifiers from the system's entropy source (getentropy). Nothing here falls back
// to a weaker generator: when the source fails, the caller gets the error.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "kestravon/support/os_error.h"

namespace kestravon::support::entropy {

// The failed getentropy call.
using EntropyError = OsError;

// Fills the buffer, asking the system at most 256 bytes at a time.
[[nodiscard]] std::expected<void, EntropyError> fill(std::span<unsigned char> out);

// A UUID version 4 text: 36 lowercase characters in the 8-4-4-4-12 form.
[[nodiscard]] std::expected<std::string, EntropyError> uuid_v4();

// `byte_count` random bytes as lowercase hexadecimal (twice as many digits).
[[nodiscard]] std::expected<std::string, EntropyError> hex_id(std::size_t byte_count);

// `length` characters drawn uniformly from A-Z, a-z and 0-9.
[[nodiscard]] std::expected<std::string, EntropyError> alphanumeric(std::size_t length);

// The usual six-character random part of temporary names.
[[nodiscard]] inline std::expected<std::string, EntropyError> six_characters() {
    return alphanumeric(6);
}

// Lowercase hexadecimal of arbitrary bytes.
[[nodiscard]] std::string to_hex(std::span<const unsigned char> bytes);

}  // namespace kestravon::support::entropy
