// An Office package: the ZIP archive of an untrusted repository's file, read from memory.
//
// Bounds: at most 5,000 entries, whether the archive's directory or the end records in its
// tail claim them (the tail is weighed before the archive is opened, so that a few kilobytes
// repeating the end record never keep the ZIP reader busy); at most 4 MiB of text per part and
// 64 MiB decompressed for the whole package, one byte past either cap ending the read whatever
// the part's size record says; at most 100 numbered parts of one kind.
#pragma once

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/github_cloud/cloud_error.h"

namespace kestravon::github_cloud::office {

inline constexpr std::int64_t kMaxEntries = 5000;
inline constexpr std::size_t kPartCap = 4 * 1024 * 1024;
inline constexpr std::size_t kPreviewCap = 64 * 1024 * 1024;
// Of the worksheets or slides of a package, the ones read.
inline constexpr std::size_t kMaxSections = 100;

// The entries that the end-of-central-directory records in the package's tail claim, summed
// over every record there, with a Zip64 record's count in place of its classic one; kNoNumber
// once the sum passes kMaxEntries.
[[nodiscard]] std::uint64_t claimed_entries(std::string_view bytes);

class Package {
  public:
    // CloudResponseInvalid for bytes that are no readable archive, or one of more than
    // kMaxEntries entries. The archive reads `bytes` in place; they must outlive it.
    [[nodiscard]] static std::expected<Package, GitHubCloudError> open(std::string_view bytes);

    // One part as UTF-8 text, counted against the package's decompression budget:
    // CloudResponseInvalid for a missing, unreadable or undecodable part, CloudPreviewTooLarge
    // for one past kPartCap or past what is left of kPreviewCap.
    [[nodiscard]] std::expected<std::string, GitHubCloudError> read_text(const std::string& name);

    // The names of the parts "<prefix><number>.xml" in number order (names without a number
    // last, in archive order), at most kMaxSections; entries that cannot be opened are skipped.
    [[nodiscard]] std::vector<std::string> numbered_entries(std::string_view prefix) const;

  private:
    struct Discard {
        void operator()(zip_t* archive) const { zip_discard(archive); }
    };

    explicit Package(zip_t* archive) : archive_(archive) {}

    std::unique_ptr<zip_t, Discard> archive_;
    std::size_t budget_ = kPreviewCap;
};

}  // namespace kestravon::github_cloud::office
