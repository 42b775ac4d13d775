/*
 * Parses minisign public keys and signatures and checks bytes in memory or an open file against
 * them. Both inputs arrive as base64 around a small text whose key and signature lines are base64
 * again, so parsing decodes twice. verify_bytes and verify_file compare key ids, then pass either
 * the message itself or its BLAKE2b digest to verify_message, which checks both signatures. A
 * caller learns the result from the returned error alone; the trusted comment in a parsed
 * Signature is unproven until one of the verify functions succeeds.
 */
#include "kestravon/update/minisign.h"

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "kestravon/support/files.h"

namespace kestravon::update {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The static local makes sodium_init run once, even with several threads arriving together. It
// returns 1 when the library was already initialised, hence the test for >= 0.
bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    // Four characters decode to three bytes, and the extra three cover a remainder: 10 characters
    // reserve 9 bytes and need at most 7. The vector is cut to the decoded length afterwards.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Because an end pointer is passed, libsodium stops at the first foreign character and still
    // reports success. Comparing that pointer with the end of the text is what refuses trailing
    // data, including a final newline.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// Splits into lines ending in "\n" (a "\r" before it is dropped); a last line without one
// counts too.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // The loop stops once the text is empty, so a closing newline adds no extra line: "a\nb\n" and
    // "a\nb" both give two. The parsers rely on this for their exact line counts. The views point
    // into the caller's text, which must outlive them.
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (nl == std::string_view::npos) {
            break;
        }
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// The length comes from the destination array, so the source must hold at least N bytes; the
// parsers check the decoded sizes before calling.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::uint8_t* from) {
    std::memcpy(out.data(), from, N);
}

std::expected<void, MinisignError> verify_message(const PublicKey& key, const Signature& signature,
                                                  const std::uint8_t* message, std::size_t size) {
    if (crypto_sign_verify_detached(signature.signature.data(), message, size, key.key.data()) !=
        0) {
        return std::unexpected(MinisignError::BadSignature);
    }
    // The second signature covers the first signature's bytes followed by the comment text. This
    // binds the comment to that signature, so neither can be swapped for one from another release
    // without failing here.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0) {
        return std::unexpected(MinisignError::BadGlobalSignature);
    }
    return {};
}

// Owns a read-only private mapping of a file from its start and unmaps it on destruction. Copying
// is deleted because two owners would unmap the same range twice.
class Mapping {
  public:
    Mapping(int fd, std::size_t size) : size_(size) {
        // mmap refuses a length of zero, so an empty file is left unmapped and ok() still reports
        // success for it.
        if (size_ > 0) {
            void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
            data_ = p == MAP_FAILED ? nullptr : p;
        }
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (data_ != nullptr) {
            ::munmap(data_, size_);
        }
    }
    [[nodiscard]] bool ok() const { return size_ == 0 || data_ != nullptr; }
    // An empty file yields the address of a static byte, giving the verifier a non-null pointer to
    // go with length 0. A failed mapping would yield it too, so ok() must be checked first.
    [[nodiscard]] const std::uint8_t* bytes() const {
        static const std::uint8_t empty = 0;
        return data_ != nullptr ? static_cast<const std::uint8_t*>(data_) : &empty;
    }

  private:
    std::size_t size_;
    void* data_ = nullptr;
};

}  // namespace

std::expected<PublicKey, MinisignError> parse_public_key(std::string_view base64) {
    auto file = decode_base64(base64);
    if (!file || !sodium_ready()) {
        return std::unexpected(MinisignError::MalformedKey);
    }
    std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
    auto lines = lines_of(text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
        return std::unexpected(MinisignError::MalformedKey);
    }
    auto key_line = decode_base64(lines[1]);
    // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key, which is
    // why the copies below start at offsets 2 and 10.
    if (!key_line || key_line->size() != 42 || (*key_line)[0] != 'E' || (*key_line)[1] != 'd') {
        return std::unexpected(MinisignError::MalformedKey);
    }
    PublicKey key;
    copy_into(key.key_id, key_line->data() + 2);
    copy_into(key.key, key_line->data() + 10);
    return key;
}

std::expected<Signature, MinisignError> parse_signature(std::string_view base64) {
    auto file = decode_base64(base64);
    if (!file || !sodium_ready()) {
        return std::unexpected(MinisignError::MalformedSignature);
    }
    std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
    auto lines = lines_of(text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
        !lines[2].starts_with(kTrustedPrefix)) {
        return std::unexpected(MinisignError::MalformedSignature);
    }
    auto signature_line = decode_base64(lines[1]);
    auto global_line = decode_base64(lines[3]);
    // The signature line is 2 algorithm bytes, 8 of key id and 64 of signature, 74 together; the
    // global line is a bare 64-byte signature.
    if (!signature_line || signature_line->size() != 74 || !global_line ||
        global_line->size() != 64) {
        return std::unexpected(MinisignError::MalformedSignature);
    }
    Signature signature;
    const std::uint8_t* raw = signature_line->data();
    // The two markers differ only in the case of the second letter: "Ed" signs the message
    // directly, "ED" signs its hash.
    if (raw[0] == 'E' && raw[1] == 'd') {
        signature.algorithm = SignatureAlgorithm::Legacy;
    } else if (raw[0] == 'E' && raw[1] == 'D') {
        signature.algorithm = SignatureAlgorithm::Prehashed;
    } else {
        return std::unexpected(MinisignError::UnknownAlgorithm);
    }
    copy_into(signature.key_id, raw + 2);
    copy_into(signature.signature, raw + 10);
    // The prefix is dropped because the global signature covers the comment text without it.
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    copy_into(signature.global_signature, global_line->data());
    return signature;
}

std::expected<void, MinisignError> verify_bytes(const PublicKey& key, const Signature& signature,
                                                std::string_view bytes) {
    if (!sodium_ready()) {
        return std::unexpected(MinisignError::BadSignature);
    }
    // The id merely says which key was meant, so a mismatch gets its own error; the proof comes
    // from verify_message.
    if (signature.key_id != key.key_id) {
        return std::unexpected(MinisignError::KeyIdMismatch);
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (signature.algorithm == SignatureAlgorithm::Legacy) {
        return verify_message(key, signature, data, bytes.size());
    }
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data, bytes.size(), nullptr, 0);
    return verify_message(key, signature, digest.data(), digest.size());
}

std::expected<void, MinisignError> verify_file(const PublicKey& key, const Signature& signature,
                                               int fd, std::uint64_t size) {
    if (!sodium_ready()) {
        return std::unexpected(MinisignError::BadSignature);
    }
    if (signature.key_id != key.key_id) {
        return std::unexpected(MinisignError::KeyIdMismatch);
    }
    // Where size_t is narrower than 64 bits, the casts below would otherwise cut the size and
    // check only part of the file.
    if (size > SIZE_MAX) {
        return std::unexpected(MinisignError::ReadFailed);
    }
    if (signature.algorithm == SignatureAlgorithm::Legacy) {
        // A legacy signature covers the file itself, so all of it must be at hand at once.
        Mapping mapping(fd, static_cast<std::size_t>(size));
        if (!mapping.ok()) {
            return std::unexpected(MinisignError::ReadFailed);
        }
        return verify_message(key, signature, mapping.bytes(), static_cast<std::size_t>(size));
    }
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buffer(1 << 16);
    std::uint64_t offset = 0;
    // Hashes in pieces of up to 64 KiB, so memory use does not grow with the file. A short read
    // just advances the offset by what arrived; with full reads, 100000 bytes take one piece of
    // 65536 and one of 34464.
    while (offset < size) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
        auto got = support::read_some_at(fd, std::span<char>(buffer.data(), want), offset);
        // A file shorter than it was said to be fails as a read would.
        if (!got || *got == 0) {
            return std::unexpected(MinisignError::ReadFailed);
        }
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                  *got);
        offset += *got;
    }
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    return verify_message(key, signature, digest.data(), digest.size());
}

}  // namespace kestravon::update
