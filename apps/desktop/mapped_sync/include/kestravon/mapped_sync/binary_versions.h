// Dated versions of the binary documents of a project-files mapping.
//
// A local binary never travels under its own name: each content it has had becomes a file of
// its own, named after the file and the minute of its modification ("report.pdf" modified on
// 5 March 2024 at 14:07 local time travels as "report_20240305-1407.pdf"). A dated name the
// repository already holds for one content is never given to another content.
//
// A binary document whose own name already reads as a dated name (a version received from
// another device) is a version of that same file: unchanged it keeps its name, edited it
// becomes the next free version, so the version it was received as stays as it was.
//
// binary_version_identity reads a name back (also the older form with two underscores, which
// is recognised but never produced); path_at forms a name; align_project_binary_inventory
// moves local binaries onto the names that already hold their content, or onto the next free
// minute; legacy_project_binary_local finds the binary an undated repository copy belongs to.
// Nothing here touches the disk.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "kestravon/domain/path.h"
#include "kestravon/mapped_sync/baseline.h"
#include "kestravon/mapped_sync/errors.h"
#include "kestravon/mapped_sync/inventory.h"
#include "kestravon/store/workspace_config.h"

namespace kestravon::mapped_sync {

// A minute in the machine's local time zone.
struct LocalMinute {
    int year = 1970;
    unsigned month = 1;   // 1-12
    unsigned day = 1;     // 1-31
    unsigned hour = 0;    // 0-23
    unsigned minute = 0;  // 0-59

    // The minute after this one, or nothing past 9999-12-31 23:59.
    [[nodiscard]] std::optional<LocalMinute> next() const;
    // "%Y%m%d-%H%M".
    [[nodiscard]] std::string format() const;
    // Reads exactly the 13 characters of "%Y%m%d-%H%M" naming a real date and time of day.
    [[nodiscard]] static std::optional<LocalMinute> parse(std::string_view text);
    // The local minute of a time in seconds since the epoch (localtime_r, TZ honoured).
    [[nodiscard]] static LocalMinute from_unix_seconds(long long seconds);

    friend auto operator<=>(const LocalMinute&, const LocalMinute&) = default;
};

struct BinaryVersionIdentity {
    std::string folder;     // before the last "/", empty at the top of the mapping
    std::string stem;       // the file name before its date suffix; never empty
    std::string extension;  // after the file name's last ".", case kept; may be empty
    LocalMinute time;

    // The dated name of this file at `time`: "<folder>/<stem>_<time>.<extension>".
    [[nodiscard]] MappedSyncResultOf<domain::RelativePath> path_at(const LocalMinute& at) const;

    // Same folder and stem byte for byte, same extension ignoring ASCII case.
    [[nodiscard]] bool same_file_as(const BinaryVersionIdentity& other) const;

    friend bool operator==(const BinaryVersionIdentity&, const BinaryVersionIdentity&) = default;
};

[[nodiscard]] std::optional<BinaryVersionIdentity> binary_version_identity(std::string_view path);

// Renames the dated binaries of `local` after the mapping's `baseline` entries and the
// repository-side inventory `remote`. Each takes the first of: the name the inventory gave it,
// when the baseline or the repository holds its content there; a dated name of the same file
// that the baseline holds its content under; one the repository holds it under; the first
// minute from its own whose name neither the baseline, the repository nor another local file
// holds for other content. The baseline comes first so that an unchanged file keeps its name
// when the repository's file there was overwritten in place, and receives that content. Two
// local files that would take one dated name are refused with PortablePathUnsupported.
[[nodiscard]] MappedSyncResultOf<void> align_project_binary_inventory(
    Inventory& local, const Inventory& remote, const BaselineEntries& baseline);

// The local dated binary whose own relative path is `path`, when `path` is an undated
// repository copy of it in a project-files mapping.
[[nodiscard]] const FileRecord* legacy_project_binary_local(store::WorkspaceMappingKind kind,
                                                            std::string_view path,
                                                            const Inventory& local);

}  // namespace kestravon::mapped_sync
