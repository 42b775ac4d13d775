/*
 * Lists and reads the parts of a ZIP archive held in memory, through libzip. Opening starts with a
 * scan of the raw bytes for the entry counts they claim, and libzip sees the bytes only when that
 * sum is acceptable. The resulting Package owns the archive handle that both the listing and the
 * reading of parts go through. Reading also draws on a budget shared by the whole package, so what
 * one part uses is no longer there for the parts read after it.
 */
#include "office_package.h"

#include <algorithm>
#include <utility>

#include "kestravon/domain/utf8.h"
#include "office_decimal.h"

namespace kestravon::github_cloud::office {
namespace {

using E = GitHubCloudError;

struct ZipFileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;

// Builds the value from the highest byte down: the bytes 02 01 with width 2 give 0x0102, or 258.
// The caller must have checked that at + width lies within the bytes. The cast to unsigned char
// keeps a byte of 0x80 or more from being sign-extended over the rest of the value.
std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

}  // namespace

// libzip reads the whole central directory for each end record it finds in the last 64 KiB
// (and checks every entry once there are two), so a package of a few kilobytes that repeats
// the record keeps it busy for minutes: the claims are weighed before libzip looks.
std::uint64_t claimed_entries(std::string_view bytes) {
    constexpr std::string_view kEndRecord("PK\x05\x06", 4);
    constexpr std::string_view kZip64Locator("PK\x06\x07", 4);
    constexpr std::string_view kZip64Record("PK\x06\x06", 4);
    constexpr std::size_t kEndSize = 22;
    constexpr std::size_t kLocatorSize = 20;
    constexpr std::size_t kZip64Size = 56;
    constexpr std::size_t kTail = 65535 + kEndSize + kLocatorSize;  // where libzip searches
    std::uint64_t total = 0;
    std::size_t at = bytes.size() > kTail ? bytes.size() - kTail : 0;
    // Moving on by one byte rather than by a whole record also finds records that overlap. A
    // signature with fewer than 22 bytes after it ends the scan, as any later one would be cut
    // short too, so the fixed offsets read below stay in range.
    for (at = bytes.find(kEndRecord, at);
         at != std::string_view::npos && at + kEndSize <= bytes.size();
         at = bytes.find(kEndRecord, at + 1)) {
        // The record holds two counts, the entries on this disk and the entries in total; the
        // larger one is taken, so neither can understate the claim.
        std::uint64_t count =
            std::max(little_endian(bytes, at + 8, 2), little_endian(bytes, at + 10, 2));
        // A Zip64 locator sits directly before the end record, and its 8 bytes at offset 8 say
        // where the Zip64 record starts.
        if (at >= kLocatorSize && bytes.substr(at - kLocatorSize, 4) == kZip64Locator) {
            const std::uint64_t record = little_endian(bytes, at - kLocatorSize + 8, 8);
            // The size is tested first so that the subtraction cannot wrap; comparing against size
            // - 56 also avoids adding to a 64-bit offset taken from the file, which could
            // overflow.
            if (bytes.size() >= kZip64Size && record <= bytes.size() - kZip64Size &&
                bytes.substr(static_cast<std::size_t>(record), 4) == kZip64Record) {
                const auto r = static_cast<std::size_t>(record);
                count = std::max(
                    {count, little_endian(bytes, r + 24, 8), little_endian(bytes, r + 32, 8)});
            }
        }
        const auto cap = static_cast<std::uint64_t>(kMaxEntries);
        // Testing count alone first keeps total + count from overflowing: by then both are at most
        // 5,000. Two records of 3,000 entries each already give kNoNumber.
        if (count > cap || total + count > cap) {
            return kNoNumber;
        }
        total += count;
    }
    return total;
}

std::expected<Package, E> Package::open(std::string_view bytes) {
    if (claimed_entries(bytes) > static_cast<std::uint64_t>(kMaxEntries)) {
        return std::unexpected(E::CloudResponseInvalid);
    }
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer, which stays the caller's.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        zip_error_fini(&error);
        return std::unexpected(E::CloudResponseInvalid);
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    // A successful open hands the source over to the archive; after a failed one it still belongs
    // to this function and has to be freed here.
    if (archive == nullptr) {
        zip_source_free(source);
        return std::unexpected(E::CloudResponseInvalid);
    }
    // The handle gets its owner before the count is checked, so the early return below discards
    // the archive as well.
    Package package(archive);
    if (zip_get_num_entries(archive, 0) > kMaxEntries) {
        return std::unexpected(E::CloudResponseInvalid);
    }
    return package;
}

std::expected<std::string, E> Package::read_text(const std::string& name) {
    const zip_int64_t index = zip_name_locate(archive_.get(), name.c_str(), 0);
    if (index < 0) {
        return std::unexpected(E::CloudResponseInvalid);
    }
    const auto entry = static_cast<zip_uint64_t>(index);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_.get(), entry, 0, &stat) != 0) {
        return std::unexpected(E::CloudResponseInvalid);
    }
    // A size record that already admits too much ends the read before anything is decompressed. It
    // also bounds stat.size for the + 1 below.
    if ((stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > kPartCap) {
        return std::unexpected(E::CloudPreviewTooLarge);
    }
    ZipFile file(zip_fopen_index(archive_.get(), entry, 0));
    if (!file) {
        return std::unexpected(E::CloudResponseInvalid);
    }
    // One byte past either cap tells a part (or a preview) that is too large, whatever the
    // size record says. The record only sizes the first buffer: a part longer than it claims
    // grows it, up to that byte.
    const std::size_t want = std::min(kPartCap, budget_) + 1;
    // The extra byte leaves room for the read that returns 0 at the end of the part. A part
    // recorded as 100 bytes gets a buffer of 101: one read can fill 100, the next finds the end,
    // and nothing has to grow.
    std::string text((stat.valid & ZIP_STAT_SIZE) != 0
                         ? static_cast<std::size_t>(std::min<zip_uint64_t>(stat.size + 1, want))
                         : want,
                     '\0');
    std::size_t got = 0;
    while (got < want) {
        // A full buffer means the part is longer than recorded. It at least doubles, from a
        // minimum of 64 KiB and never past want: 101 bytes become 65,536.
        if (got == text.size()) {
            text.resize(std::min(want, std::max<std::size_t>(2 * text.size(), 64 * 1024)));
        }
        const zip_int64_t n = zip_fread(file.get(), text.data() + got, text.size() - got);
        if (n < 0) {
            return std::unexpected(E::CloudResponseInvalid);
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    if (got > kPartCap || got > budget_) {
        return std::unexpected(E::CloudPreviewTooLarge);
    }
    // Subtracted only after the cap check, so the budget cannot wrap below zero. Text that then
    // fails the UTF-8 check has still been charged.
    budget_ -= got;
    if (!domain::utf8::is_valid(text)) {
        return std::unexpected(E::CloudResponseInvalid);
    }
    return text;
}

std::vector<std::string> Package::numbered_entries(std::string_view prefix) const {
    std::vector<std::pair<std::uint64_t, std::string>> found;
    const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto entry = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(archive_.get(), entry, 0);
        if (raw == nullptr) {
            continue;
        }
        const std::string_view name(raw);
        if (!name.starts_with(prefix) || !name.ends_with(".xml")) {
            continue;
        }
        // Opened only to see whether libzip can read the entry; the temporary closes it again at
        // once.
        if (!ZipFile(zip_fopen_index(archive_.get(), entry, 0))) {
            continue;
        }
        std::string_view rest = name;
        // The prefix and suffix are stripped as often as they repeat, and what is left must be a
        // plain decimal to count as a number.
        while (rest.starts_with(prefix)) {
            rest.remove_prefix(prefix.size());
        }
        while (rest.ends_with(".xml")) {
            rest.remove_suffix(4);
        }
        found.emplace_back(parse_unsigned(rest).value_or(kNoNumber), std::string(name));
    }
    // Sorting by value puts slide2 before slide10, which sorting by name would not. The stable
    // sort keeps equal numbers, and the names without one, in archive order.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> names;
    for (auto& [number, name] : found) {
        // The cap applies after sorting, so the lowest numbers are kept wherever they stand in the
        // archive.
        if (names.size() == kMaxSections) {
            break;
        }
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace kestravon::github_cloud::office
