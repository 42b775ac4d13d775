/*
 * Draws random bytes from the system and renders them as hex, UUID or alphanumeric text. The text
 * makers get their bytes through fill and return its error at once, so a caller gets either a
 * complete string or none. to_hex formats the bytes for the UUID and hex forms, while alphanumeric
 * maps them onto its own alphabet.
 */
#include "kestravon/support/entropy.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "kestravon/support/try.h"

namespace kestravon::support::entropy {

std::expected<void, EntropyError> fill(std::span<unsigned char> out) {
    constexpr std::size_t kMaxChunk = 256;  // getentropy refuses larger requests
    while (!out.empty()) {
        // A 600-byte request goes out as 256, 256 and 88. If a later chunk fails, the earlier ones
        // have already overwritten the caller's buffer.
        std::size_t n = std::min(out.size(), kMaxChunk);
        if (::getentropy(out.data(), n) != 0) {
            return std::unexpected(OsError::last("getentropy"));
        }
        out = out.subspan(n);
    }
    return {};
}

std::string to_hex(std::span<const unsigned char> bytes) {
    static constexpr std::string_view kDigits = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0x0f]);
    }
    return text;
}

std::expected<std::string, EntropyError> uuid_v4() {
    std::array<unsigned char, 16> b{};
    KESTRAVON_TRY(fill(b));
    // The high nibble becomes version 4, so 0xe3 turns into 0x43; the line after sets the top two
    // bits to the variant, so 0xff turns into 0xbf.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Dashes before these bytes give the 8-4-4-4-12 grouping, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text += to_hex(std::span(&b[i], 1));
    }
    return text;
}

std::expected<std::string, EntropyError> hex_id(std::size_t byte_count) {
    std::string raw(byte_count, '\0');
    std::span<unsigned char> view(reinterpret_cast<unsigned char*>(raw.data()), raw.size());
    KESTRAVON_TRY(fill(view));
    return to_hex(view);
}

std::expected<std::string, EntropyError> alphanumeric(std::size_t length) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // 62 * 4 = 248: bytes at or above it are redrawn so that every character is equally likely.
    constexpr unsigned kLimit = 248;
    std::string text;
    text.reserve(length);
    std::array<unsigned char, 32> pool{};
    while (text.size() < length) {
        KESTRAVON_TRY(fill(pool));
        for (unsigned char b : pool) {
            // A byte of 200 gives index 14, 'O'. Once the text is full, the rest of the pool is
            // dropped.
            if (b < kLimit && text.size() < length) {
                text.push_back(kAlphabet[b % kAlphabet.size()]);
            }
        }
    }
    return text;
}

}  // namespace kestravon::support::entropy
