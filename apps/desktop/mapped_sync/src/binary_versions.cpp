/*
 * Reads and writes dated binary names such as `docs/plan_20240305-0709.pdf`, and renames the
 * binary records of a local inventory so that content already known to the baseline or the
 * repository carries the name it has there. Each binary record is taken out of `local`, its name
 * is split into folder, stem, extension and minute, and it goes back either under a name that
 * holds the same hash or under the first free minute from its own onwards. The inventory is
 * changed in place, so after an error it is partly renamed and lacks the record that was being
 * handled.
 */
#include "kestravon/mapped_sync/binary_versions.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestravon/domain/utf8.h"
#include "kestravon/support/try.h"

namespace kestravon::mapped_sync {

namespace {

// Eight date digits, the dash and four time digits. The parser's fixed offsets and the suffix cut
// in `binary_version_identity` both depend on it.
constexpr std::size_t kTimeLength = 13;  // YYYYMMDD-HHMM

// Accepts ASCII digits alone, so a sign or a space fails the whole text. Callers pass two or four
// characters, which keeps the value at 9999 or less, far from overflow.
std::optional<unsigned> digits(std::string_view text) {
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// The first dated name of the file `identity` names under which the baseline holds `sha256`.
std::optional<domain::RelativePath> baseline_name(const BaselineEntries& baseline,
                                                  const BinaryVersionIdentity& identity,
                                                  const std::string& sha256) {
    for (const auto& [text, hash] : baseline) {
        // The hash is compared first, so names are split only for entries with the same content.
        if (hash != sha256) {
            continue;
        }
        auto other = binary_version_identity(text);
        if (!other || !other->same_file_as(identity)) {
            continue;
        }
        // An entry that is no relative path fails the plan; it names nothing here.
        if (auto path = domain::RelativePath::parse(text)) {
            return *std::move(path);
        }
    }
    return std::nullopt;
}

// The first dated name of the file `identity` names under which the repository holds `sha256`.
const domain::RelativePath* remote_name(const Inventory& remote,
                                        const BinaryVersionIdentity& identity,
                                        const std::string& sha256) {
    for (const auto& [remote_path, remote_record] : remote) {
        if (remote_record.sha256 != sha256) {
            continue;
        }
        auto other = binary_version_identity(remote_path.as_str());
        if (other && other->same_file_as(identity)) {
            return &remote_path;
        }
    }
    return nullptr;
}

}  // namespace

std::optional<LocalMinute> LocalMinute::parse(std::string_view text) {
    if (text.size() != kTimeLength || text[8] != '-') {
        return std::nullopt;
    }
    auto y = digits(text.substr(0, 4));
    auto mo = digits(text.substr(4, 2));
    auto d = digits(text.substr(6, 2));
    auto h = digits(text.substr(9, 2));
    auto mi = digits(text.substr(11, 2));
    if (!y || !mo || !d || !h || !mi) {
        return std::nullopt;
    }
    // The calendar check knows month lengths and leap years: `20240229-0905` passes,
    // `20230229-0905` does not.
    std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*y)),
                                     std::chrono::month(*mo), std::chrono::day(*d)};
    if (!date.ok() || *h > 23 || *mi > 59) {
        return std::nullopt;
    }
    return LocalMinute{static_cast<int>(*y), *mo, *d, *h, *mi};
}

// Zero padding keeps the fixed width that `parse` needs: 5 March 2024, 7:09 becomes
// `20240305-0709`.
std::string LocalMinute::format() const {
    return fmt::format("{:04}{:02}{:02}-{:02}{:02}", year, month, day, hour, minute);
}

// Pure calendar arithmetic with no time zone, so a daylight saving change neither skips nor
// repeats a minute. `20241231-2359` is followed by `20250101-0000`.
std::optional<LocalMinute> LocalMinute::next() const {
    using namespace std::chrono;
    sys_days days{
        year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)}};
    auto t = sys_time<minutes>(days) + hours(hour) + minutes(minute) + minutes(1);
    auto new_days = floor<std::chrono::days>(t);
    year_month_day ymd(new_days);
    auto rest = t - new_days;
    // A fifth year digit would no longer fit the name format, so there is nothing after
    // `99991231-2359`.
    if (static_cast<int>(ymd.year()) > 9999) {
        return std::nullopt;
    }
    // What is left after whole days is the minutes since midnight: 125 gives hour 2, minute 5.
    auto total = duration_cast<minutes>(rest).count();
    return LocalMinute{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()), static_cast<unsigned>(total / 60),
                       static_cast<unsigned>(total % 60)};
}

// Uses the machine's local time zone. Seconds that cannot be converted fall back to the local time
// of the Unix epoch, and to a default value if even that fails.
LocalMinute LocalMinute::from_unix_seconds(long long seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) {
        std::time_t epoch = 0;
        if (::localtime_r(&epoch, &tm) == nullptr) {
            return LocalMinute{};
        }
    }
    // `tm_year` counts from 1900 and `tm_mon` from 0, so 124 and 2 mean March 2024.
    return LocalMinute{tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                       static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
                       static_cast<unsigned>(tm.tm_min)};
}

// Joins the parts with a single underscore, even when the identity was read from a name with two,
// so the result can differ from the original name at the same minute.
MappedSyncResultOf<domain::RelativePath> BinaryVersionIdentity::path_at(
    const LocalMinute& at) const {
    std::string name;
    if (!folder.empty()) {
        name += folder;
        name += '/';
    }
    name += stem;
    name += '_';
    name += at.format();
    if (!extension.empty()) {
        name += '.';
        name += extension;
    }
    auto parsed = domain::RelativePath::parse(name);
    if (!parsed) {
        return unportable(std::move(name));
    }
    return *parsed;
}

// The time is left out on purpose: two names that differ only in it are versions of one file.
// Folder and stem must match exactly, while `PDF` and `pdf` count as equal.
bool BinaryVersionIdentity::same_file_as(const BinaryVersionIdentity& other) const {
    return folder == other.folder && stem == other.stem &&
           domain::utf8::equal_ignoring_ascii_case(extension, other.extension);
}

std::optional<BinaryVersionIdentity> binary_version_identity(std::string_view path) {
    std::size_t slash = path.rfind('/');
    std::string_view folder =
        slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t dot = name.rfind('.');
    std::string_view stem_part = dot == std::string_view::npos ? name : name.substr(0, dot);
    std::string_view extension =
        dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    std::size_t n = stem_part.size();
    // The shortest dated name has one stem character, an underscore and the 13 time characters, 15
    // in all. This also keeps the index of the underscore below in range.
    if (n < kTimeLength + 2) {
        return std::nullopt;
    }
    auto time = LocalMinute::parse(stem_part.substr(n - kTimeLength));
    if (!time) {
        return std::nullopt;
    }
    std::string_view stem;
    // Two underscores are both cut off if a stem character remains: `a__20240305-0709` has 16
    // characters and stem `a`. With 15, as in `__20240305-0709`, the next branch cuts one and the
    // stem is `_`.
    if (n >= kTimeLength + 3 && stem_part.substr(n - kTimeLength - 2, 2) == "__") {
        stem = stem_part.substr(0, n - kTimeLength - 2);
    } else if (stem_part[n - kTimeLength - 1] == '_') {
        stem = stem_part.substr(0, n - kTimeLength - 1);
    } else {
        return std::nullopt;
    }
    return BinaryVersionIdentity{std::string(folder), std::string(stem), std::string(extension),
                                 *time};
}

MappedSyncResultOf<void> align_project_binary_inventory(Inventory& local, const Inventory& remote,
                                                        const BaselineEntries& baseline) {
    // The paths are copied first because the loop below extracts from and inserts into the map,
    // which must not happen while iterating over it.
    std::vector<domain::RelativePath> binaries;
    for (const auto& [path, record] : local) {
        if (record.binary) {
            binaries.push_back(path);
        }
    }
    // Putting a record under a name another local file already has would drop that file from
    // the sync without a trace; both must travel, so such a pair is refused.
    auto place = [&local](const domain::RelativePath& name,
                          FileRecord record) -> MappedSyncResultOf<void> {
        // The record is passed as a copy, so it is still whole for the error text or the
        // replacement below.
        auto [it, inserted] = local.try_emplace(name, record);
        if (!inserted) {
            // Two records may share a name only if their `path` is equal; the later one then
            // replaces the earlier.
            if (it->second.path != record.path) {
                return unportable(record.local_path.value_or(name.str()));
            }
            it->second = std::move(record);
        }
        return {};
    };
    for (const domain::RelativePath& path : binaries) {
        // Taking the record out frees its old name, so it cannot collide with itself when it is
        // put back.
        auto node = local.extract(path);
        if (node.empty()) {
            continue;
        }
        FileRecord record = std::move(node.mapped());
        auto identity = binary_version_identity(path.as_str());
        // A binary without a dated name has no version to align and fails the whole call, reported
        // by its local path where it has one.
        if (!identity) {
            return unportable(record.local_path.value_or(path.str()));
        }
        auto held_here = [&](const domain::RelativePath& name) {
            auto in_baseline = baseline.find(name.str());
            auto in_remote = remote.find(name);
            return (in_baseline != baseline.end() && in_baseline->second == record.sha256) ||
                   (in_remote != remote.end() && in_remote->second.sha256 == record.sha256);
        };
        std::optional<domain::RelativePath> held;
        // The record's own name comes first, so a file already known under it is not moved to
        // another version with equal content. The baseline is asked before the repository.
        if (held_here(path)) {
            held = path;
        } else if (auto in_baseline = baseline_name(baseline, *identity, record.sha256)) {
            held = std::move(in_baseline);
        } else if (const auto* in_remote = remote_name(remote, *identity, record.sha256)) {
            held = *in_remote;
        }
        if (held) {
            KESTRAVON_TRY(place(*held, std::move(record)));
            continue;
        }
        // A name the last completed run recorded for other content is taken too: the repository
        // may have dropped that version since, and this content is a version of its own.
        LocalMinute t = identity->time;
        // Tries one minute after another: if `plan_20240305-0709.pdf` holds other content,
        // `plan_20240305-0710.pdf` is next.
        for (;;) {
            auto name = identity->path_at(t);
            if (!name) {
                return unportable(record.local_path.value_or(path.str()));
            }
            auto in_remote = remote.find(*name);
            auto in_local = local.find(*name);
            auto in_baseline = baseline.find(name->str());
            // A name counts as taken only if it holds a different hash. Equal content in `local`
            // gets through to `place`, which decides by `path`.
            bool taken = (in_remote != remote.end() && in_remote->second.sha256 != record.sha256) ||
                         (in_local != local.end() && in_local->second.sha256 != record.sha256) ||
                         (in_baseline != baseline.end() && in_baseline->second != record.sha256);
            if (!taken) {
                KESTRAVON_TRY(place(*name, std::move(record)));
                break;
            }
            auto later = t.next();
            if (!later) {
                return unportable(record.local_path.value_or(path.str()));
            }
            t = *later;
        }
    }
    return {};
}

// Finds the binary that a shared-files mapping holds at an undated local path. The inventory is
// keyed by repository path, hence the scan over `local_path`. The result points into `local` and
// lives no longer than its entry.
const FileRecord* legacy_project_binary_local(store::WorkspaceMappingKind kind,
                                              std::string_view path, const Inventory& local) {
    if (kind != store::WorkspaceMappingKind::SharedFiles || binary_version_identity(path)) {
        return nullptr;
    }
    for (const auto& [repository_path, record] : local) {
        if (record.binary && record.local_path && *record.local_path == path) {
            return &record;
        }
    }
    return nullptr;
}

}  // namespace kestravon::mapped_sync
