/*
 * Unpacks a gzip-compressed tar of one release into a folder the caller has opened, refusing the
 * archive at the first entry that breaks a rule. extract_release takes the entries in order: name,
 * type, size and depth are checked, then the parent folders are opened one by one from the
 * destination descriptor, and then the entry is created. The archive's top folder is dropped, so
 * its contents land directly in the destination. The size and entry totals carry over from entry
 * to entry. A refusal leaves what was already written, which the caller has to remove.
 */
#include "kestravon/update/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kestravon/support/directory.h"
#include "kestravon/support/files.h"
#include "kestravon/support/try.h"
#include "kestravon/support/unique_fd.h"
#include "kestravon/update/installation.h"

namespace kestravon::update {
namespace {

using support::UniqueFd;

// Charged for each entry on top of its data, so that entries without data use up the size cap too:
// 1000 empty files cost 512000 bytes.
constexpr std::uint64_t kTarBlock = 512;

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Splits at slashes and drops empty and "." parts, so "a//b/./c/" gives a, b, c. A ".." is kept
// for the callers to judge. The parts are views into `path` and last only as long as its text
// does.
std::vector<std::string_view> components_of(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// The entries written so far, against the most a release folder may hold: its listed entries
// and the marker.
class EntryCount {
  public:
    [[nodiscard]] std::expected<void, ExtractError> add_one() {
        // Tested before the increment, so the count may reach the cap plus one: with a cap of 3
        // the fourth entry passes and the fifth is refused.
        if (count_ > kReleaseEntryCap) {
            return std::unexpected(ExtractError::TooManyEntries);
        }
        ++count_;
        return {};
    }

  private:
    std::size_t count_ = 0;
};

// Opens (creating it when missing, and counting it then) the folder `name` in `dir`, never
// through a link.
std::expected<UniqueFd, ExtractError> open_folder(int dir, const std::string& name,
                                                  EntryCount& entries) {
    // This look only decides whether the folder is new and has to be counted. A folder that is
    // already there costs nothing, so an archive may list it after its contents, or twice.
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            return std::unexpected(ExtractError::WriteFailed);
        }
        KESTRAVON_TRY(counted, entries.add_one());
    }
    auto opened = support::open_real_directory_at(dir, name.c_str(), support::CreateMissing::Yes,
                                                  support::OwnerOnly::No);
    if (!opened) {
        return std::unexpected(ExtractError::WriteFailed);
    }
    return std::move(*opened);
}

// Opens each folder of `parts` below `root`, making the missing ones.
std::expected<UniqueFd, ExtractError> open_parents(int root,
                                                   std::span<const std::string_view> parts,
                                                   EntryCount& entries) {
    // A duplicate, because the result is owned by the caller while `root` must stay open. For an
    // entry directly in the release there are no parts, and the duplicate itself is returned.
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current) {
        return std::unexpected(ExtractError::WriteFailed);
    }
    for (std::string_view part : parts) {
        KESTRAVON_TRY(next, open_folder(current.get(), std::string(part), entries));
        current = std::move(*next);
    }
    return current;
}

// A folder may lie kReleaseDepthCap levels below the release's root, and anything else in it.
bool too_deep(std::size_t components, mode_t type) {
    // With a cap of 4, a folder may have 4 components and a file or link 5, the last being its own
    // name.
    return components > kReleaseDepthCap + (type == AE_IFDIR ? 0 : 1);
}

// Creates the file for its owner only, writes each block at its offset, and sets the final size
// and mode last. O_EXCL turns a repeated name into Duplicate instead of overwriting the earlier
// entry. A partly written file stays behind on failure.
std::expected<void, ExtractError> write_file(archive* a, int dir, const char* name, mode_t mode,
                                             la_int64_t entry_size) {
    UniqueFd out(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        return std::unexpected(errno == EEXIST ? ExtractError::Duplicate
                                               : ExtractError::WriteFailed);
    }
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) {
            break;
        }
        // The entry's size was counted against the cap; nothing may be written past it.
        if (r != ARCHIVE_OK || offset < 0 || offset > entry_size ||
            size > static_cast<std::uint64_t>(entry_size - offset)) {
            return std::unexpected(ExtractError::Unreadable);
        }
        // Sparse entries come in blocks with gaps between them.
        if (::lseek(out.get(), static_cast<off_t>(offset), SEEK_SET) < 0 ||
            !support::write_all(out.get(),
                                std::string_view(static_cast<const char*>(block), size))) {
            return std::unexpected(ExtractError::WriteFailed);
        }
    }
    // An entry may end in a gap that no block covers, so the length is set here. The mode goes
    // through fchmod because the umask would narrow one given to openat.
    if (entry_size < 0 || ::ftruncate(out.get(), static_cast<off_t>(entry_size)) != 0 ||
        ::fchmod(out.get(), mode) != 0) {
        return std::unexpected(ExtractError::WriteFailed);
    }
    return {};
}

// Splits `raw` into `parts` and holds the archive to a single top folder. The first entry sets
// `top` and later ones must start with the same component: after "app/bin", "./app/lib" passes and
// "other/x" does not.
std::expected<void, ExtractError> check_name(std::string_view raw,
                                             std::vector<std::string_view>& parts,
                                             std::string& top) {
    if (raw.empty()) {
        return std::unexpected(ExtractError::Unreadable);
    }
    if (raw.front() == '/') {
        return std::unexpected(ExtractError::AbsoluteName);
    }
    parts = components_of(raw);
    for (std::string_view part : parts) {
        if (part == "..") {
            return std::unexpected(ExtractError::DotDotName);
        }
    }
    // A name such as "./" has no component left and so lies in no top folder.
    if (parts.empty()) {
        return std::unexpected(ExtractError::OutsideTopFolder);
    }
    if (top.empty()) {
        top = std::string(parts.front());
    } else if (parts.front() != top) {
        return std::unexpected(ExtractError::OutsideTopFolder);
    }
    return {};
}

}  // namespace

// The switch has no default, so that a compiler can warn when a new error has no text. A value
// outside the enumeration gives "?".
std::string_view describe(ExtractError error) {
    switch (error) {
        case ExtractError::Unreadable:
            return "the archive cannot be read";
        case ExtractError::Empty:
            return "the archive holds nothing";
        case ExtractError::AbsoluteName:
            return "an entry has an absolute name";
        case ExtractError::DotDotName:
            return "an entry name climbs with ..";
        case ExtractError::OutsideTopFolder:
            return "an entry lies outside the top folder";
        case ExtractError::HardLink:
            return "an entry is a hard link";
        case ExtractError::UnsafeSymlink:
            return "a symbolic link leaves the release";
        case ExtractError::SpecialFile:
            return "an entry is a device, FIFO or socket";
        case ExtractError::Duplicate:
            return "an entry name repeats";
        case ExtractError::WriteFailed:
            return "an entry cannot be written";
        case ExtractError::TooLarge:
            return "the archive unpacks to more than its cap";
        case ExtractError::TooManyEntries:
            return "the archive holds more entries than a release may";
        case ExtractError::TooDeep:
            return "the archive nests folders deeper than a release may";
    }
    return "?";
}

// Judges a link by its text alone, without touching the disk. `depth` is the number of folders
// between the release's root and the link: for a link at a/b/l it is 2, so "../../x" passes and
// "../../../x" does not.
bool symlink_stays_inside(std::string_view target, std::size_t depth) {
    if (target.empty() || target.front() == '/') {
        return false;
    }
    std::size_t climbs = 0;
    bool descended = false;
    for (std::string_view part : components_of(target)) {
        if (part == "..") {
            // The named part may itself be a link, and ".." would then climb from wherever it
            // leads, which counting cannot follow. So "lib/../x" is refused although it looks
            // harmless.
            if (descended) {
                return false;
            }
            ++climbs;
        } else {
            descended = true;
        }
    }
    return climbs <= depth;
}

std::uint64_t unpacked_size_cap(std::uint64_t archive_size) {
    // Comparing with the quotient keeps the product below from overflowing. With a limit of 100
    // and a factor of 8 the quotient is 12: a size of 11 gives 88, and 12 or more gives 100.
    if (archive_size >= kUnpackedSizeLimit / kUnpackedSizeFactor) {
        return kUnpackedSizeLimit;
    }
    return archive_size * kUnpackedSizeFactor;
}

// Needs a seekable `archive_fd`, and a destination that holds none of the archive's files or links
// yet, since an existing name ends as Duplicate. Modes come from the archive, but the mode of the
// destination folder itself is left to the caller.
std::expected<void, ExtractError> extract_release(int archive_fd, int destination_fd,
                                                  std::uint64_t unpacked_cap) {
    std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
    // The descriptor is rewound because a caller that has just written the archive leaves the
    // offset at its end. Only gzip and tar support is switched on, so libarchive does not try its
    // other formats.
    if (!a || archive_read_support_filter_gzip(a.get()) != ARCHIVE_OK ||
        archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
        ::lseek(archive_fd, 0, SEEK_SET) != 0 ||
        archive_read_open_fd(a.get(), archive_fd, 1 << 16) != ARCHIVE_OK) {
        return std::unexpected(ExtractError::Unreadable);
    }
    std::string top;
    bool any = false;
    std::uint64_t unpacked = 0;
    EntryCount entries;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) {
            break;
        }
        // libarchive's warnings count as failures too, so a header it could only partly make sense
        // of is not used.
        if (r != ARCHIVE_OK) {
            return std::unexpected(ExtractError::Unreadable);
        }
        any = true;
        const char* raw = archive_entry_pathname(entry);
        std::vector<std::string_view> parts;
        // A missing name becomes an empty one, which check_name refuses. `parts` points into the
        // entry's own text and must not be used after the next header is read.
        KESTRAVON_TRY(check_name(raw != nullptr ? raw : "", parts, top));
        // A hard link is told by this field and not by the file type, so it has to be looked for
        // before the type decides anything.
        if (archive_entry_hardlink(entry) != nullptr) {
            return std::unexpected(ExtractError::HardLink);
        }
        const mode_t type = archive_entry_filetype(entry);
        const la_int64_t size = type == AE_IFREG ? archive_entry_size(entry) : 0;
        if (size < 0) {
            return std::unexpected(ExtractError::Unreadable);
        }
        // Checked before anything of the entry is written, with the sum kept below the cap so
        // that it cannot overflow.
        const std::uint64_t cost = static_cast<std::uint64_t>(size) + kTarBlock;
        // `unpacked` never exceeds the cap, so the subtraction cannot wrap. With a cap of 2000 and
        // 1500 used, 500 are left and even an empty file, at 512, is refused.
        if (cost > unpacked_cap - unpacked) {
            return std::unexpected(ExtractError::TooLarge);
        }
        unpacked += cost;
        // The mask drops the set-user-ID, set-group-ID and sticky bits.
        const auto mode = static_cast<mode_t>(archive_entry_perm(entry) & 0777);
        // check_name has made sure of at least one part, so skipping the first is always possible.
        std::span<const std::string_view> inside(parts.begin() + 1, parts.end());
        if (inside.empty()) {
            if (type != AE_IFDIR) {
                return std::unexpected(ExtractError::OutsideTopFolder);
            }
            continue;  // the top folder itself
        }
        if (type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK) {
            return std::unexpected(ExtractError::SpecialFile);
        }
        if (too_deep(inside.size(), type)) {
            return std::unexpected(ExtractError::TooDeep);
        }
        KESTRAVON_TRY(parent,
                      open_parents(destination_fd, inside.first(inside.size() - 1), entries));
        std::string name(inside.back());
        if (type == AE_IFDIR) {
            // A folder made earlier as the parent of another entry is opened again here and only
            // now gets its listed mode.
            KESTRAVON_TRY(dir, open_folder(parent->get(), name, entries));
            // The folder stays writable for us until its entries are in.
            if (::fchmod(dir->get(), mode | 0700) != 0) {
                return std::unexpected(ExtractError::WriteFailed);
            }
        } else if (type == AE_IFREG) {
            KESTRAVON_TRY(counted, entries.add_one());
            KESTRAVON_TRY(write_file(a.get(), parent->get(), name.c_str(), mode, size));
        } else {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || !symlink_stays_inside(target, inside.size() - 1)) {
                return std::unexpected(ExtractError::UnsafeSymlink);
            }
            KESTRAVON_TRY(counted, entries.add_one());
            // The target is stored as it stands and not looked up, so a link may come before the
            // entry it points to.
            if (::symlinkat(target, parent->get(), name.c_str()) != 0) {
                return std::unexpected(errno == EEXIST ? ExtractError::Duplicate
                                                       : ExtractError::WriteFailed);
            }
        }
    }
    if (!any) {
        return std::unexpected(ExtractError::Empty);
    }
    return {};
}

}  // namespace kestravon::update
