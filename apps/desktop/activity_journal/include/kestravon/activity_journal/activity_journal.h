// The activity journal: "workspaces/<workspace id>/activity.json" under the data root keeps one
// project's activity records across restarts.
//
// The file is one compact JSON array of records (activity_view.h), newest first, nothing before
// or after it, only records of that project, at most 100 records and at most 512 KiB. The sync
// cycle rewrites it whole from the in-memory feed after each recorded result; the rebuild of the
// sync state reads it back. Both run on the caller's thread and keep no state.
//
// load() reads the journal only as a regular file reached without following a symbolic link.
// A missing journal is an empty list. A journal that is there but cannot be used (not a regular
// file, too large, unreadable, damaged, one invalid record) is unavailable. What will stay
// unusable (not a regular file, too large, damaged) is then renamed to
// "activity.json.unreadable-<Unix ms>" beside itself, so that the next save does not erase the
// history it holds; of those, the three newest are kept (folders of that name are left alone).
// Nothing ever reads them again. A journal the system could not read this time (an I/O error)
// stays where it is.
//
// save() creates the project folder when needed, refuses a folder that is a symbolic link or no
// folder, makes it private (0700) and replaces the journal by a private temporary
// ".tmp<6 characters>" that is flushed and renamed over it: a reader sees the old or the new
// journal, never a part of one. When the project's records need more than 512 KiB, the journal
// keeps, newest first, those that fit: a record that would pass the cap is left out and older
// ones are still tried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kestravon/activity_journal/activity_view.h"
#include "kestravon/support/file_ops.h"

namespace kestravon::activity_journal {

inline constexpr std::size_t kMaxJournalRecords = 100;
inline constexpr std::size_t kMaxJournalBytes = 524288;

// Why a journal cannot be used.
enum class JournalUnavailable : std::uint8_t {
    InvalidIdentifier,  // not 36 hexadecimal digits and hyphens
    NotRegularFile,     // a symbolic link, a folder or anything else
    TooLarge,
    Unreadable,  // the system refused to look at or read it
    Damaged,     // not a JSON array of valid records
};

enum class JournalSave : std::uint8_t { Saved, Failed };

// "<data root>/workspaces/<id>/activity.json", or nothing when the identifier is not exactly 36
// bytes of hexadecimal digits (either case) and hyphens, in any arrangement.
[[nodiscard]] std::optional<std::filesystem::path> journal_path(
    const std::filesystem::path& data_root, std::string_view workspace_id);

// The project's records in file order: only those whose "workspaceId" is exactly the given
// identifier, at most the first 100.
[[nodiscard]] std::expected<std::vector<ActivityView>, JournalUnavailable> load(
    const std::filesystem::path& data_root, std::string_view workspace_id);

// Rewrites the journal from `feed` (the records of every project, newest first) with the first
// 100 records of this project, those of them that fit.
[[nodiscard]] JournalSave save(const std::filesystem::path& data_root,
                               std::string_view workspace_id, std::span<const ActivityView> feed);

// The same two calls with the journal's reads, renames, removals and flushes routed through
// `ops`, so that tests can interrupt them at any step.
[[nodiscard]] std::expected<std::vector<ActivityView>, JournalUnavailable> load(
    const std::filesystem::path& data_root, std::string_view workspace_id, support::FileOps& ops);
[[nodiscard]] JournalSave save(const std::filesystem::path& data_root,
                               std::string_view workspace_id, std::span<const ActivityView> feed,
                               support::FileOps& ops);

}  // namespace kestravon::activity_journal
