#include "kestravon/support/sha256.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "kestravon/support/entropy.h"
#include "kestravon/support/files.h"
#include "kestravon/support/try.h"

namespace kestravon::support {
namespace {

class Digest {
  public:
    [[nodiscard]] std::expected<void, OsError> init() {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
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
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1) {
            return std::unexpected(OsError{EIO, "EVP_DigestFinal_ex"});
        }
        return entropy::to_hex(std::span<const unsigned char>(digest.data(), length));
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

std::expected<std::string, OsError> sha256_of_fd(int fd) {
    Digest digest;
    KESTRAVON_TRY(started, digest.init());
    std::vector<char> buffer(65536);
    for (;;) {
        KESTRAVON_TRY(n, read_some(fd, buffer));
        if (*n == 0) {
            return digest.hex();
        }
        KESTRAVON_TRY(ok, digest.update(buffer.data(), *n));
    }
}

}  // namespace kestravon::support
