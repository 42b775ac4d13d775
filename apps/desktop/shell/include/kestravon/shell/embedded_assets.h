// The web interface's files as the executable carries them: brotli-compressed, in read-only
// data, looked up by their absolute path within the page's origin.
//
// The table refers to its bytes and owns nothing, so it is cheap to move and may be read from
// any thread at once; every lookup decodes into a buffer of its own and nothing decoded is
// kept.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestravon::shell {

struct EmbeddedFile {
    std::string_view key;                      // "/index.html", "/assets/..."
    std::span<const std::uint8_t> compressed;  // one complete brotli stream
};

// A content-security-policy source to add to a page's policy, for example a script hash
// "'sha256-...'".
struct CspHash {
    enum class Kind : std::uint8_t { Script, Style };
    Kind kind;
    std::string_view source;
};

struct PageHashes {
    std::string_view key;
    std::span<const CspHash> hashes;
};

class EmbeddedAssetTable {
  public:
    EmbeddedAssetTable(std::span<const EmbeddedFile> files, std::span<const CspHash> global_hashes,
                       std::span<const PageHashes> page_hashes)
        : files_(files), global_hashes_(global_hashes), page_hashes_(page_hashes) {}

    // The decoded bytes of the file with exactly this key; nothing when no row has it or its
    // bytes do not decode.
    [[nodiscard]] std::optional<std::string> get(std::string_view key) const;
    // The rows in table order.
    [[nodiscard]] std::span<const EmbeddedFile> list() const { return files_; }
    // The page's own hashes (when it has a list) followed by the global ones.
    [[nodiscard]] std::vector<CspHash> hashes(std::string_view key) const;

  private:
    std::span<const EmbeddedFile> files_;
    std::span<const CspHash> global_hashes_;
    std::span<const PageHashes> page_hashes_;
};

// The interface's own table, generated from the web build.
[[nodiscard]] EmbeddedAssetTable embedded_web_files();

// Decodes one complete brotli stream; nothing when it is damaged or truncated.
[[nodiscard]] std::optional<std::string> brotli_decode(std::span<const std::uint8_t> compressed);

}  // namespace kestravon::shell
