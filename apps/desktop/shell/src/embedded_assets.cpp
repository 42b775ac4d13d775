/*
 * Looks up embedded files by key and unpacks them on demand. A lookup walks the table's rows in
 * order and hands the matching bytes to brotli_decode, which returns either the whole content or
 * nothing, never a partial text. The policy hashes come from the same table but need no decoding.
 */
#include "kestravon/shell/embedded_assets.h"

#include <brotli/decode.h>

#include <array>
#include <memory>
#include <vector>

namespace kestravon::shell {

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> compressed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) {
        return std::nullopt;
    }
    std::string out;
    std::array<std::uint8_t, 16384> chunk{};
    // The input position carries over from round to round, while the output window starts afresh
    // at the head of chunk each time.
    std::size_t available_in = compressed.size();
    const std::uint8_t* next_in = compressed.data();
    for (;;) {
        std::size_t available_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Appending comes before the result is examined because the last piece arrives together
        // with success. For 40000 decoded bytes the final round leaves 9152 of 16384 free, so 7232
        // are added.
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Trailing bytes after the stream mean the row is not one clean stream.
                if (available_in != 0) {
                    return std::nullopt;
                }
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                continue;
            // All input was given at the start, so a request for more means a truncated or empty
            // stream.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            case BROTLI_DECODER_RESULT_ERROR:
                return std::nullopt;
        }
    }
}

std::optional<std::string> EmbeddedAssetTable::get(std::string_view key) const {
    for (const EmbeddedFile& file : files_) {
        if (file.key == key) {
            // The first row with the key decides; if its bytes do not decode, no later row is
            // tried.
            return brotli_decode(file.compressed);
        }
    }
    return std::nullopt;
}

std::vector<CspHash> EmbeddedAssetTable::hashes(std::string_view key) const {
    std::vector<CspHash> out;
    for (const PageHashes& page : page_hashes_) {
        if (page.key == key) {
            out.assign(page.hashes.begin(), page.hashes.end());
            break;
        }
    }
    // Duplicates are kept, and a key without a list of its own still gets the global hashes.
    out.insert(out.end(), global_hashes_.begin(), global_hashes_.end());
    return out;
}

}  // namespace kestravon::shell
