// Compresses test rows the way the build step does (link libbrotlienc).
#pragma once

#include <brotli/encode.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestravon::testing {

inline std::vector<std::uint8_t> brotli(const std::string& text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
    std::size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                          text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                          out.data());
    out.resize(size);
    return out;
}

}  // namespace kestravon::testing
