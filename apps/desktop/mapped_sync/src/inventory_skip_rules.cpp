/*
 * Decides what the inventory walk leaves out and what it refuses, and tells text from binary by a
 * file's first bytes. Folder and file names are judged first, with nothing opened. In a code
 * context, a regular file that gets past them is then checked for size, text and link count. Both
 * ways of probing, by folder descriptor and by path, end in the same single read and the same
 * UTF-8 check. Nothing is kept between calls, so the order rests with the caller.
 */
#include "inventory_skip_rules.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "kestravon/domain/utf8.h"
#include "kestravon/mapped_sync/inventory.h"
#include "kestravon/support/files.h"
#include "kestravon/support/try.h"
#include "kestravon/support/unique_fd.h"

namespace kestravon::mapped_sync {

namespace {

// Entries must be lower case, as they are compared with a folded name: "Build" is found as
// "build".
constexpr std::array<std::string_view, 17> kCodeContextSkippedFolders = {
    "node_modules", "target",      "dist", "build",         "out",           "coverage",
    "tmp",          "temp",        "logs", "runs",          "release",       "outputs",
    "artifacts",    "__pycache__", "venv", "site-packages", "agent_dataset",
};

// Only `name` is folded, so `suffix` must be lower case already. The length test comes first
// because the subtraction would wrap round for a shorter name.
bool ends_with_ascii_folded(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() &&
           detail::ascii_lower(name.substr(name.size() - suffix.size())) == suffix;
}

// One read of at most 8,192 bytes from an open file.
MappedSyncResultOf<bool> probe_text_fd(int fd) {
    std::array<char, kTextProbeBytes> buffer{};
    auto n = support::read_some(fd, buffer);
    if (!n) {
        return io_failure(n.error());
    }
    // Only the bytes read are passed on: the zeros left in the buffer would make every shorter
    // file look binary.
    return bytes_look_like_utf8_text(std::string_view(buffer.data(), *n));
}

}  // namespace

namespace detail {

// "a.tar.gz" gives "gz" and "name." an empty extension; ".profile", whose only dot leads, gives
// none.
std::optional<std::string_view> extension_of(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    return name.substr(dot + 1);
}

// ELOOP is how O_NOFOLLOW reports a link, and ENXIO is what opening a socket gives.
MappedSyncError from_open_errno(int e) {
    if (e == ELOOP || e == ENOTDIR || e == ENXIO) {
        return MappedSyncError::UnsafeFile{};
    }
    return MappedSyncError::Io{{e, "openat"}};
}

// The entry may have changed since the walk's lstat: O_NOFOLLOW refuses a link put in its place,
// and O_NONBLOCK keeps a FIFO from blocking the open.
MappedSyncResultOf<bool> probe_text_at(int dir_fd, const char* name) {
    support::UniqueFd fd(
        ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        return std::unexpected(from_open_errno(errno));
    }
    return probe_text_fd(fd.get());
}

// A name that is not valid UTF-8 is never skipped, so the walk still has to deal with it.
bool is_skipped_folder(std::string_view name, bool code_context) {
    if (!domain::utf8::is_valid(name)) {
        return false;
    }
    std::string folded = ascii_lower(name);
    return name.starts_with('.') || folded == "__pycache__" ||
           (code_context &&
            std::find(kCodeContextSkippedFolders.begin(), kCodeContextSkippedFolders.end(),
                      folded) != kCodeContextSkippedFolders.end());
}

bool is_skipped_file_name(std::string_view name) {
    if (!domain::utf8::is_valid(name)) {
        return false;
    }
    std::string folded = ascii_lower(name);
    return name.starts_with('.') || folded == "thumbs.db" || name.starts_with("~$") ||
           ends_with_ascii_folded(name, ".pyc") || ends_with_ascii_folded(name, ".pyo");
}

// Success here means the walk passes over the entry and goes on.
MappedSyncResultOf<void> skip_or_refuse_special(bool code_context) {
    if (code_context) {
        return {};
    }
    return std::unexpected(MappedSyncError::UnsafeFile{});
}

// Size is tested first, so an oversized file is never opened. A file with several links is left
// out quietly here, though a failed probe is still an error.
MappedSyncResultOf<bool> code_context_file_is_carried(int dir_fd, const char* name,
                                                      const struct stat& st) {
    if (static_cast<std::uint64_t>(st.st_size) > kMaxCodeContextFileSize) {
        return false;
    }
    KESTRAVON_TRY(text, probe_text_at(dir_fd, name));
    return *text && st.st_nlink <= 1;
}

}  // namespace detail

bool bytes_look_like_utf8_text(std::string_view bytes) {
    // NUL is valid UTF-8, so decoding alone would let it through.
    if (bytes.find('\0') != std::string_view::npos) {
        return false;
    }
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t c = 0;
        std::size_t n = domain::utf8::decode(bytes, pos, c);
        if (n == 0) {
            // A sequence cut off by the end of the bytes is still text; anything else is not.
            auto lead = static_cast<unsigned char>(bytes[pos]);
            std::size_t want = (lead & 0xe0) == 0xc0   ? 2
                               : (lead & 0xf0) == 0xe0 ? 3
                               : (lead & 0xf8) == 0xf0 ? 4
                                                       : 0;
            // Refused when the lead byte starts no sequence, or when all its bytes are present and
            // still do not decode.
            if (want == 0 || pos + want <= bytes.size()) {
                return false;
            }
            // The bytes present must be a valid beginning: pad with continuation bytes that
            // keep the sequence in range and decode that.
            std::string padded(bytes.substr(pos));
            bool ok = true;
            for (std::size_t i = 1; i < padded.size(); ++i) {
                if ((static_cast<unsigned char>(padded[i]) & 0xc0) != 0x80) {
                    ok = false;
                }
            }
            if (!ok) {
                return false;
            }
            // Try every completion; the prefix is valid when one of them decodes.
            for (unsigned fill : {0x80U, 0xbfU, 0x90U, 0xa0U}) {
                std::string attempt = padded;
                while (attempt.size() < want) {
                    attempt.push_back(static_cast<char>(fill));
                }
                char32_t ignored = 0;
                if (domain::utf8::decode(attempt, 0, ignored) == want) {
                    return true;
                }
            }
            return false;
        }
        pos += n;
    }
    return true;
}

MappedSyncResultOf<bool> looks_like_utf8_text(const std::filesystem::path& file) {
    support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return io_failure(errno);
    }
    return probe_text_fd(fd.get());
}

}  // namespace kestravon::mapped_sync
