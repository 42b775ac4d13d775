// Signatures in the minisign format, checked with libsodium.
//
// The public key is given as the Base64 text of its two-line key file (an untrusted comment
// line and the key line "Ed" + key id + Ed25519 key). A signature is given as the Base64 text of
// its four-line signature file: an untrusted comment, the signature line ("Ed" signs the file
// itself, "ED" signs its BLAKE2b-512 digest), "trusted comment: " + text, and the global
// signature over the file signature followed by the trusted comment's text. A file verifies only
// when the key ids match, the file signature holds and the global signature holds; the trusted
// comment is trustworthy only after that.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestravon::update {

enum class MinisignError {
    MalformedKey,
    MalformedSignature,
    UnknownAlgorithm,
    KeyIdMismatch,
    BadSignature,
    BadGlobalSignature,
    ReadFailed,
};

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm { Legacy, Prehashed };

struct Signature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

[[nodiscard]] std::expected<PublicKey, MinisignError> parse_public_key(std::string_view base64);
[[nodiscard]] std::expected<Signature, MinisignError> parse_signature(std::string_view base64);

// Verifies the whole content of the open file `fd`, read from its start (pread, so the offset
// is left alone) up to `size` bytes.
[[nodiscard]] std::expected<void, MinisignError> verify_file(const PublicKey& key,
                                                             const Signature& signature, int fd,
                                                             std::uint64_t size);

// The same for bytes in memory.
[[nodiscard]] std::expected<void, MinisignError> verify_bytes(const PublicKey& key,
                                                              const Signature& signature,
                                                              std::string_view bytes);

}  // namespace kestravon::update
