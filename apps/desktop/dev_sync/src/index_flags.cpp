#include "kestravon/dev_sync/index_flags.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "kestravon/support/files.h"
#include "kestravon/support/sha256.h"
#include "kestravon/support/unique_fd.h"

namespace kestravon::dev_sync {
namespace {

constexpr std::size_t index_header_size = 12;
constexpr std::size_t index_checksum_size = 20;
// Ten 32-bit stat fields, the object id and the 16-bit flags.
constexpr std::size_t index_entry_fixed_size = 40 + 20 + 2;
constexpr std::size_t index_mode_offset = 24;
// The smallest entry of any version: the fixed part, a name of one byte and its end.
constexpr std::size_t index_smallest_entry = 64;

constexpr std::uint16_t index_assume_valid = 0x8000;
constexpr std::uint16_t index_extended = 0x4000;
constexpr std::uint16_t index_stage_mask = 0x3000;
constexpr std::uint16_t index_name_mask = 0x0fff;
constexpr std::uint16_t index_skip_worktree = 0x4000;
constexpr std::uint16_t index_intent_to_add = 0x2000;

std::uint32_t index_be32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

std::uint16_t index_be16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                      static_cast<unsigned char>(bytes[at + 1]));
}

// The modes Git records: regular files (0644 or 0755), symbolic links and gitlinks. A directory
// (a sparse index's folded entry) or anything else is left to Git.
bool index_known_mode(std::uint32_t mode) {
    return mode == 0100644 || mode == 0100755 || mode == 0120000 || mode == 0160000;
}

// The number before a version 4 name: the offset encoding of pack files, where each further
// byte also adds one before the shift. Nothing when it runs past the bytes or grows past any
// length they could hold.
std::optional<std::size_t> index_varint(std::string_view bytes, std::size_t& at) {
    if (at >= bytes.size()) {
        return std::nullopt;
    }
    auto c = static_cast<unsigned char>(bytes[at++]);
    std::size_t value = c & 127;
    while ((c & 128) != 0) {
        if (at >= bytes.size() || value > bytes.size()) {
            return std::nullopt;
        }
        c = static_cast<unsigned char>(bytes[at++]);
        value = ((value + 1) << 7) | (c & 127);
    }
    return value;
}

// Git's order of entries: names as unsigned bytes, a shorter name before its extensions, and the
// stages of one name rising, never beside a merged (stage 0) entry of that name.
bool index_in_order(std::string_view previous, unsigned previous_stage, std::string_view name,
                    unsigned stage) {
    const std::size_t common = std::min(previous.size(), name.size());
    const int cmp = common == 0 ? 0 : std::memcmp(previous.data(), name.data(), common);
    if (cmp != 0) {
        return cmp < 0;
    }
    if (previous.size() != name.size()) {
        return previous.size() < name.size();
    }
    return previous_stage != 0 && previous_stage < stage;
}

// The extensions after the entries, each skipped by its length. Those that leave the entries
// and their flags alone: the cached trees, the resolve-undo records, the untracked cache, the
// file system monitor's state (which "-v" does not show), and the end-of-entries marker when it
// points where the entries end. Any other is left to Git: the split index link and sparse
// directories change which entries there are; the offset table lets Git load the entries block
// by block from offsets this reader would have to trust; an unknown one may mean anything.
bool index_plain_extensions(std::string_view body, std::size_t at) {
    const std::size_t entries_end = at;
    bool ended = false;
    while (at < body.size()) {
        if (ended || body.size() - at < 8) {
            return false;
        }
        std::string_view signature = body.substr(at, 4);
        const std::uint32_t length = index_be32(body, at + 4);
        if (length > body.size() - at - 8) {
            return false;
        }
        if (signature == "EOIE") {
            // It must come last, and Git reads the other extensions from the offset it holds.
            if (length != 4 + index_checksum_size || index_be32(body, at + 8) != entries_end) {
                return false;
            }
            ended = true;
        } else if (signature != "TREE" && signature != "REUC" && signature != "UNTR" &&
                   signature != "FSMN") {
            return false;
        }
        at += 8 + length;
    }
    return true;
}

}  // namespace

IndexFlagsVerdict index_flags_of_listing(std::string_view listing) {
    IndexFlagsVerdict verdict;
    std::string_view rest = listing;
    while (!rest.empty()) {
        auto nul = rest.find('\0');
        std::string_view record = rest.substr(0, nul);
        if (!record.empty()) {
            // "M" is the tag of an unmerged entry (one per stage), which "ls-files -u" would list.
            char tag = record.front();
            if (tag == 'S' || tag == 'M' || (tag >= 'a' && tag <= 'z')) {
                verdict.refused = true;
            }
            ++verdict.entries;
        }
        if (nul == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(nul + 1);
    }
    return verdict;
}

std::optional<IndexFlagsVerdict> index_flags_of_bytes(std::string_view bytes) {
    if (bytes.size() < index_header_size + index_checksum_size) {
        return std::nullopt;
    }
    const std::string_view body = bytes.substr(0, bytes.size() - index_checksum_size);
    // Git itself reads an index without checking its sum, so a file torn or altered after Git
    // wrote it could be read otherwise by Git than here: only a matching sum proves the bytes
    // are the ones Git wrote. An all-zero sum (written when the sum is switched off) never
    // matches and is left to Git too.
    auto digest = support::sha1_digest(body);
    if (!digest || std::memcmp(digest->data(), bytes.data() + body.size(), digest->size()) != 0) {
        return std::nullopt;
    }
    if (body.substr(0, 4) != "DIRC") {
        return std::nullopt;
    }
    const std::uint32_t version = index_be32(body, 4);
    const std::uint32_t count = index_be32(body, 8);
    if (version < 2 || version > 4 ||
        count > (body.size() - index_header_size) / index_smallest_entry) {
        return std::nullopt;
    }
    IndexFlagsVerdict verdict;
    std::string previous;
    std::string current;
    unsigned previous_stage = 0;
    std::size_t at = index_header_size;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (body.size() - at < index_entry_fixed_size) {
            return std::nullopt;
        }
        const std::uint16_t flags = index_be16(body, at + index_entry_fixed_size - 2);
        std::size_t name_at = at + index_entry_fixed_size;
        std::uint16_t extended = 0;
        if ((flags & index_extended) != 0) {
            if (version == 2 || body.size() - name_at < 2) {
                return std::nullopt;
            }
            extended = index_be16(body, name_at);
            name_at += 2;
            if ((extended & ~(index_skip_worktree | index_intent_to_add)) != 0) {
                return std::nullopt;
            }
        }
        if (!index_known_mode(index_be32(body, at + index_mode_offset))) {
            return std::nullopt;
        }
        std::size_t next = 0;
        if (version == 4) {
            auto strip = index_varint(body, name_at);
            if (!strip || *strip > previous.size()) {
                return std::nullopt;
            }
            const std::size_t nul = body.find('\0', name_at);
            if (nul == std::string_view::npos) {
                return std::nullopt;
            }
            current.assign(previous, 0, previous.size() - *strip);
            current.append(body.substr(name_at, nul - name_at));
            next = nul + 1;
        } else {
            const std::size_t nul = body.find('\0', name_at);
            if (nul == std::string_view::npos) {
                return std::nullopt;
            }
            current.assign(body.substr(name_at, nul - name_at));
            // The name's end and the padding: one to eight NUL bytes up to a multiple of eight.
            const std::size_t size = (name_at - at + current.size() + 8) & ~std::size_t{7};
            if (size > body.size() - at ||
                body.substr(nul, at + size - nul).find_first_not_of('\0') !=
                    std::string_view::npos) {
                return std::nullopt;
            }
            next = at + size;
        }
        const std::size_t recorded = flags & index_name_mask;
        if (current.empty() || (recorded == index_name_mask ? current.size() < recorded
                                                            : current.size() != recorded)) {
            return std::nullopt;
        }
        const unsigned stage = (flags & index_stage_mask) >> 12;
        if (i > 0 && !index_in_order(previous, previous_stage, current, stage)) {
            return std::nullopt;
        }
        if ((flags & index_assume_valid) != 0 || stage != 0 ||
            (extended & index_skip_worktree) != 0) {
            verdict.refused = true;
        }
        ++verdict.entries;
        previous.swap(current);
        previous_stage = stage;
        at = next;
    }
    if (!index_plain_extensions(body, at)) {
        return std::nullopt;
    }
    return verdict;
}

std::optional<IndexFlagsVerdict> read_index_flags(const std::filesystem::path& git_dir) {
    support::UniqueFd fd(::open((git_dir / "index").c_str(),
                                O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        // No index is an empty one, and "ls-files" lists nothing.
        if (errno == ENOENT) {
            return IndexFlagsVerdict{};
        }
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        static_cast<std::uint64_t>(st.st_size) > index_read_limit) {
        return std::nullopt;
    }
    // One byte more than the file holds shows a file that grew since fstat.
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    auto read = support::read_full(fd.get(), bytes);
    if (!read || *read != static_cast<std::size_t>(st.st_size)) {
        return std::nullopt;
    }
    bytes.resize(*read);
    return index_flags_of_bytes(bytes);
}

}  // namespace kestravon::dev_sync
