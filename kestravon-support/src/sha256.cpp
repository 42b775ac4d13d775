/*
 * Computes SHA-256 and SHA-1 digests through OpenSSL's EVP interface, for bytes in memory or for
 * what a descriptor yields. Each function drives a `Digest` of its own through the same order:
 * init once, update for each piece of data, then one of the two finishing calls. Failures come
 * back as an `OsError` naming the EVP call.
 */
#include "kestravon/support/sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <vector>

#include "kestravon/support/entropy.h"
#include "kestravon/support/files.h"
#include "kestravon/support/try.h"

namespace kestravon::support {
namespace {

// Owns one EVP context, freed with the object. `init` has to succeed before the other methods are
// used.
class Digest {
  public:
    [[nodiscard]] std::expected<void, OsError> init(const EVP_MD* algorithm = EVP_sha256()) {
        // The allocation in the member initializer can fail, and this is where a null context is
        // noticed.
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), algorithm, nullptr) != 1) {
            return std::unexpected(OsError{ENOMEM, "EVP_DigestInit_ex"});
        }
        return {};
    }
    [[nodiscard]] std::expected<void, OsError> update(const void* data, std::size_t size) {
        if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) {
            return std::unexpected(OsError{EIO, "EVP_DigestUpdate"});
        }
        return {};
    }
    [[nodiscard]] std::expected<std::string, OsError> hex() {
        // Finishes the digest through `raw`, so a caller uses one or the other, not both: EVP
        // allows no second final call without a new init.
        KESTRAVON_TRY(digest, raw());
        return entropy::to_hex(std::span<const unsigned char>(digest->data(), digest->size()));
    }
    [[nodiscard]] std::expected<std::vector<unsigned char>, OsError> raw() {
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1) {
            return std::unexpected(OsError{EIO, "EVP_DigestFinal_ex"});
        }
        // The array has room for the largest digest; only the `length` bytes written are returned,
        // 32 of them for SHA-256.
        return std::vector<unsigned char>(digest.begin(), digest.begin() + length);
    }

  private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_{EVP_MD_CTX_new(),
                                                                 &EVP_MD_CTX_free};
};

}  // namespace

std::expected<std::string, OsError> sha256(std::string_view bytes) {
    Digest digest;
    KESTRAVON_TRY(started, digest.init());
    KESTRAVON_TRY(hashed, digest.update(bytes.data(), bytes.size()));
    return digest.hex();
}

std::expected<std::array<unsigned char, 20>, OsError> sha1_digest(std::string_view bytes) {
    Digest digest;
    KESTRAVON_TRY(started, digest.init(EVP_sha1()));
    KESTRAVON_TRY(hashed, digest.update(bytes.data(), bytes.size()));
    KESTRAVON_TRY(raw, digest.raw());
    std::array<unsigned char, 20> result{};
    // The copy below writes as many bytes as `raw` holds, so the size must match the fixed array
    // first.
    if (raw->size() != result.size()) {
        return std::unexpected(OsError{EIO, "EVP_DigestFinal_ex"});
    }
    std::copy(raw->begin(), raw->end(), result.begin());
    return result;
}

std::expected<std::string, OsError> sha256_of_fd(int fd) {
    Digest digest;
    KESTRAVON_TRY(started, digest.init());
    // One buffer serves every round, so memory use does not grow with the input.
    std::vector<char> buffer(65536);
    for (;;) {
        KESTRAVON_TRY(n, read_some(fd, buffer));
        // Zero bytes read means the end of the input; a descriptor at its end from the start gives
        // the digest of no bytes.
        if (*n == 0) {
            return digest.hex();
        }
        KESTRAVON_TRY(ok, digest.update(buffer.data(), *n));
    }
}

}  // namespace kestravon::support
