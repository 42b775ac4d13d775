/*
 * Holds secret bytes in a growable buffer that is wiped with libsodium before its memory is given
 * up or reused, and offers a plain wipe and a comparison for such bytes. append() and move
 * assignment both go through clear() to wipe the old storage.
 */
#include "kestravon/support/secret.h"

#include <sodium.h>

#include <utility>

namespace kestravon::support {

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
        clear();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

void SecretBuffer::append(std::string_view text) {
    if (bytes_.size() + text.size() > bytes_.capacity()) {
        std::vector<char> grown;
        // Grown by hand, since the vector's own growth would free the old block unwiped. Doubling
        // keeps this rare: 10 bytes plus 30 reserves 80.
        grown.reserve((bytes_.size() + text.size()) * 2);
        grown.insert(grown.end(), bytes_.begin(), bytes_.end());
        clear();
        bytes_ = std::move(grown);
    }
    bytes_.insert(bytes_.end(), text.begin(), text.end());
}

void SecretBuffer::clear() {
    if (bytes_.capacity() > 0) {
        // Stretched to full capacity so that bytes left beyond the current size are wiped too.
        bytes_.resize(bytes_.capacity());
        sodium_memzero(bytes_.data(), bytes_.size());
    }
    bytes_.clear();
}

void wipe_bytes(void* data, std::size_t size) noexcept {
    if (size > 0) {
        sodium_memzero(data, size);
    }
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    if (a.empty()) {
        return true;
    }
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kestravon::support
