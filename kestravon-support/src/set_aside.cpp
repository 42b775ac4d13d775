/*
 * Renames an entry of an open folder to its own name, an infix and a millisecond count, then
 * deletes the oldest such copies beyond a limit. The folder itself is the only record: both the
 * choice of a new number and the pruning list it afresh and read the numbers back out of the
 * names. Pruning runs only after a successful rename, so a failed attempt costs no older copy.
 */
#include "kestravon/support/set_aside.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestravon/support/directory.h"

namespace kestravon::support {

namespace {

constexpr std::string_view kSetAsideInfix = ".unreadable-";

std::uint64_t unix_millis_now() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock set before 1970 gives 0 here; a cast of the negative count would wrap to a huge
    // number that sorts as the newest.
    return millis > 0 ? static_cast<std::uint64_t>(millis) : 0;
}

struct SetAsideEntry {
    std::uint64_t millis = 0;
    std::string name;
    bool folder = false;
};

// The milliseconds of a set-aside copy of `name`, or nothing for any other entry.
std::optional<std::uint64_t> set_aside_millis(std::string_view entry, std::string_view name) {
    // For the name "state", "state.unreadable-17" gives 17, while
    // "state.unreadable-5.unreadable-7" gives nothing, because parsing stops at the dot before the
    // end. A number too large for 64 bits is refused as well.
    if (!entry.starts_with(name) || !entry.substr(name.size()).starts_with(kSetAsideInfix)) {
        return std::nullopt;
    }
    const std::string_view digits = entry.substr(name.size() + kSetAsideInfix.size());
    std::uint64_t millis = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), millis);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return millis;
}

std::vector<SetAsideEntry> set_aside_entries(int folder, std::string_view name) {
    std::vector<SetAsideEntry> found;
    auto names = list_names(folder);
    // A folder that cannot be listed looks like one without copies, so the caller still tries its
    // rename.
    if (!names) {
        return found;
    }
    for (std::string& entry : *names) {
        const auto millis = set_aside_millis(entry, name);
        if (!millis) {
            continue;
        }
        // An entry that vanished since the listing is left out.
        auto st = lstat_at(folder, entry.c_str());
        if (st) {
            found.push_back({*millis, std::move(entry), S_ISDIR(st->st_mode)});
        }
    }
    return found;
}

// A file damaged again and again must not fill the disk with copies.
void prune(int folder, std::string_view name, FileOps& ops, std::size_t keep) {
    std::vector<SetAsideEntry> files = set_aside_entries(folder, name);
    // Folders are never pruned, nor do they count towards `keep`, though their numbers still
    // matter when a new name is chosen.
    std::erase_if(files, [](const SetAsideEntry& entry) { return entry.folder; });
    // Newest first, so everything from index `keep` on is the oldest. With keep 2 and the numbers
    // 5, 9, 7, only 5 goes.
    std::ranges::sort(files, std::ranges::greater{}, &SetAsideEntry::millis);
    for (std::size_t i = keep; i < files.size(); ++i) {
        (void)ops.unlink_at(folder, files[i].name.c_str(), 0);
    }
}

}  // namespace

bool set_aside_unusable(int folder_fd, std::string_view name, const struct stat& seen, FileOps& ops,
                        std::size_t keep) {
    const std::string own(name);
    struct stat now {};
    // `seen` is the entry the caller judged. Another device or inode under the name means it was
    // replaced since, and the replacement must stay.
    if (::fstatat(folder_fd, own.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_dev != seen.st_dev || now.st_ino != seen.st_ino) {
        return false;
    }
    // The new name comes after every kept one, so that the kept ones are the newest also when
    // two failures fall within one millisecond or the clock was set back.
    std::uint64_t millis = unix_millis_now();
    for (const SetAsideEntry& kept : set_aside_entries(folder_fd, name)) {
        if (kept.millis >= millis) {
            if (kept.millis == std::numeric_limits<std::uint64_t>::max()) {
                return false;
            }
            millis = kept.millis + 1;
        }
    }
    // rename replaces an existing file silently, so each number is looked up first and a taken one
    // is passed over. The second condition keeps `millis + step` from wrapping.
    for (std::uint64_t step = 0;
         step < 16 && millis <= std::numeric_limits<std::uint64_t>::max() - step; ++step) {
        std::string aside = own + std::string(kSetAsideInfix) + std::to_string(millis + step);
        struct stat taken {};
        if (::fstatat(folder_fd, aside.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
            continue;
        }
        // Only ENOENT shows that the name is free; after another error nothing is known about it.
        if (errno != ENOENT || !ops.rename_at(folder_fd, own.c_str(), folder_fd, aside.c_str())) {
            return false;
        }
        prune(folder_fd, name, ops, keep);
        return true;
    }
    return false;
}

}  // namespace kestravon::support
