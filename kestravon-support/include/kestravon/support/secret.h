// Secret bytes (tokens, device codes, credential texts) that are wiped when dropped.
//
// The type is move-only so that a secret is never duplicated by accident, and it offers no
// conversion to std::string: code that needs the bytes reads them through view() and hands
// them on without making a plain copy.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace kestravon::support {

class SecretBuffer {
  public:
    SecretBuffer() = default;
    explicit SecretBuffer(std::string_view text) { append(text); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    SecretBuffer(SecretBuffer&& other) noexcept;
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;
    ~SecretBuffer() { clear(); }

    // Appends without leaving an unwiped copy behind when the storage grows.
    void append(std::string_view text);
    void append(char c) { append(std::string_view(&c, 1)); }

    [[nodiscard]] std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
    [[nodiscard]] std::size_t size() const { return bytes_.size(); }
    [[nodiscard]] bool empty() const { return bytes_.empty(); }

    // Wipes the bytes and the whole allocation, then empties the buffer.
    void clear();

    // A deliberate copy, for the rare holder that must keep the secret beside the original.
    [[nodiscard]] SecretBuffer duplicate() const { return SecretBuffer(view()); }

  private:
    std::vector<char> bytes_;
};

// Overwrites the bytes with zeros in a way the compiler may not optimise away.
void wipe_bytes(void* data, std::size_t size) noexcept;

// An allocator that wipes every block before giving it back, for containers that pass secrets
// through (a parser's token buffer, for one): also the copies left behind when they grow.
template <typename T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>& /*other*/) noexcept {}  // NOLINT: rebinding

    [[nodiscard]] T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* block, std::size_t count) noexcept {
        wipe_bytes(block, count * sizeof(T));
        std::allocator<T>().deallocate(block, count);
    }

    friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

// Constant-time comparison of two byte strings of any lengths (the length itself is not secret).
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kestravon::support
