// JSON records that carry secrets (token answers, stored credentials), read and written without
// leaving plain copies of their strings behind.
//
// read_secret_object() reads one JSON object as strictly as json::parse_strict (a key repeated
// in any object is refused, and so is nesting deeper than json::kMaxDepth) and keeps its
// members: strings go straight into SecretBuffers, and the parser's own buffers wipe whatever
// passed through them. Members holding an array or an object are kept only as their kind; what
// they held is dropped, wiped the same way.
//
// append_string() writes a JSON string into a SecretBuffer, escaped exactly as
// json::write_compact escapes it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestravon/support/secret.h"

namespace kestravon::support::json {

struct SecretMember {
    enum class Kind { Null, Boolean, Unsigned, Negative, Float, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;  // Kind::Unsigned: integers written without sign
    std::int64_t negative_value = 0;   // Kind::Negative: integers below zero
    SecretBuffer text;                 // Kind::String
};

class SecretObject {
  public:
    // The member of that key, or nullptr when the object has none.
    [[nodiscard]] const SecretMember* find(std::string_view key) const;
    void add(std::string key, SecretMember member) {
        members_.emplace_back(std::move(key), std::move(member));
    }

  private:
    std::vector<std::pair<std::string, SecretMember>> members_;
};

struct SecretParseError {
    std::string message;  // never quotes the text that was read
};

[[nodiscard]] std::expected<SecretObject, SecretParseError> read_secret_object(
    std::string_view text);

// False (and `out` unchanged) when `text` is not valid UTF-8.
[[nodiscard]] bool append_string(SecretBuffer& out, std::string_view text);

}  // namespace kestravon::support::json
