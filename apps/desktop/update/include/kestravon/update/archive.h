// Unpacking a release archive: a gzip-compressed tar whose entries all lie under one top folder.
//
// The top folder is dropped; what lies under it is written below an empty destination folder
// with *at() calls that never follow a symbolic link. Only folders, regular files and relative
// symbolic links are written. An archive is refused as a whole, at the first entry that is:
// an absolute name, a name with a ".." component, an entry outside the first entry's top folder,
// a hard link, a symbolic link whose target is absolute or climbs out of the release (its ".."
// components may only lead the target, and no further than the link's own depth), a device, a
// FIFO or a socket, or a name that was written before. Permission bits are kept without the
// set-id and sticky bits (folders also stay open to their owner, so that they can be filled).
//
// Unpacking stops, with TooLarge, before the entry that takes the unpacked size past a cap:
// each entry counts its size and one tar block (512 bytes), so that neither a few huge files nor
// a flood of empty ones can fill the disk from a small archive. It stops as well before it would
// make more entries (folders made on the way included) or deeper ones than a release folder may
// hold (installation.h: kReleaseEntryCap listed entries and the marker, kReleaseDepthCap levels
// of folders), with TooManyEntries or TooDeep. What was written before a refusal stays for the
// caller to remove.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

namespace kestravon::update {

enum class ExtractError {
    Unreadable,
    Empty,
    AbsoluteName,
    DotDotName,
    OutsideTopFolder,
    HardLink,
    UnsafeSymlink,
    SpecialFile,
    Duplicate,
    WriteFailed,
    TooLarge,
    TooManyEntries,
    TooDeep,
};

[[nodiscard]] std::string_view describe(ExtractError error);

// The cap on the unpacked size of an archive of `archive_size` bytes: 16 times that size, and
// never more than 2 GiB.
inline constexpr std::uint64_t kUnpackedSizeFactor = 16;
inline constexpr std::uint64_t kUnpackedSizeLimit = std::uint64_t{2} << 30;
[[nodiscard]] std::uint64_t unpacked_size_cap(std::uint64_t archive_size);

// Reads the archive from `archive_fd` (from its start) into the folder `destination_fd`,
// unpacking at most `unpacked_cap` bytes.
[[nodiscard]] std::expected<void, ExtractError> extract_release(int archive_fd, int destination_fd,
                                                                std::uint64_t unpacked_cap);

// The symbolic-link rule above for a link at `depth` folders below the release's root.
[[nodiscard]] bool symlink_stays_inside(std::string_view target, std::size_t depth);

}  // namespace kestravon::update
