#include "kestravon/activity_journal/activity_journal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestravon/data_root/project_folder.h"
#include "kestravon/support/ascii.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/files.h"
#include "kestravon/support/json.h"
#include "kestravon/support/set_aside.h"

namespace kestravon::activity_journal {

namespace {

constexpr const char* kJournalName = data_root::ProjectFolder::kActivityFile;
constexpr std::size_t kWorkspaceIdLength = 36;

bool is_hex_or_hyphen(char c) {
    return support::is_hex_digit(c) || c == '-';
}

// Moves an unusable journal out of the way under a name nothing reads, so that the next save
// does not replace the history it may still hold. `seen` is the entry that failed to load: a
// journal that a save put in its place meanwhile stays where it is.
void set_aside(const std::filesystem::path& journal, const struct stat& seen,
               support::FileOps& ops) {
    auto folder = support::open_directory(journal.parent_path(), support::FollowLinks::No);
    if (folder) {
        (void)support::set_aside_unusable(folder->get(), kJournalName, seen, ops);
    }
}

JournalUnavailable unavailable_for(support::ReadErrorKind kind) {
    switch (kind) {
        case support::ReadErrorKind::NotRegularFile:
            return JournalUnavailable::NotRegularFile;
        case support::ReadErrorKind::TooLarge:
            return JournalUnavailable::TooLarge;
        case support::ReadErrorKind::NotFound:
        case support::ReadErrorKind::Io:
            break;
    }
    return JournalUnavailable::Unreadable;
}

// The records of the journal's text, or why they cannot be used.
std::expected<std::vector<ActivityView>, JournalUnavailable> parse_journal(
    std::string_view text, std::string_view workspace_id) {
    auto parsed = support::json::parse_strict(text);
    if (!parsed) {
        return std::unexpected(JournalUnavailable::Damaged);
    }
    auto records = read_activity_list(*parsed);
    if (!records) {
        return std::unexpected(JournalUnavailable::Damaged);
    }
    std::erase_if(*records, [&](const ActivityView& record) {
        return !record.workspace_id || *record.workspace_id != workspace_id;
    });
    if (records->size() > kMaxJournalRecords) {
        records->resize(kMaxJournalRecords);
    }
    return std::move(*records);
}

// The compact array of the project's first 100 records in feed order. A record that would take
// the text over the size cap is left out and the older ones are still tried, so that one large
// record costs the journal only itself. Nothing when a record cannot be written as JSON.
std::optional<std::string> journal_text(std::string_view workspace_id,
                                        std::span<const ActivityView> feed) {
    std::string text = "[";
    std::size_t considered = 0;
    std::size_t written = 0;
    for (const ActivityView& record : feed) {
        if (considered == kMaxJournalRecords) {
            break;
        }
        if (!record.workspace_id || *record.workspace_id != workspace_id) {
            continue;
        }
        ++considered;
        auto piece = support::json::write_compact(to_json(record));
        if (!piece) {
            return std::nullopt;  // a text that is not UTF-8
        }
        const std::size_t separator = written > 0 ? 1 : 0;
        if (text.size() + separator + piece->size() + 1 > kMaxJournalBytes) {
            continue;
        }
        if (separator != 0) {
            text += ',';
        }
        text += *piece;
        ++written;
    }
    text += ']';
    return text;
}

}  // namespace

std::optional<std::filesystem::path> journal_path(const std::filesystem::path& data_root,
                                                  std::string_view workspace_id) {
    if (workspace_id.size() != kWorkspaceIdLength ||
        !std::ranges::all_of(workspace_id, is_hex_or_hyphen)) {
        return std::nullopt;
    }
    return data_root::ProjectFolder(data_root, workspace_id).activity_file();
}

std::expected<std::vector<ActivityView>, JournalUnavailable> load(
    const std::filesystem::path& data_root, std::string_view workspace_id) {
    return load(data_root, workspace_id, support::FileOps::system());
}

std::expected<std::vector<ActivityView>, JournalUnavailable> load(
    const std::filesystem::path& data_root, std::string_view workspace_id, support::FileOps& ops) {
    auto path = journal_path(data_root, workspace_id);
    if (!path) {
        return std::unexpected(JournalUnavailable::InvalidIdentifier);
    }
    struct stat seen {};
    if (::lstat(path->c_str(), &seen) != 0) {
        if (errno == ENOENT) {
            return std::vector<ActivityView>{};
        }
        return std::unexpected(JournalUnavailable::Unreadable);
    }
    auto text = support::read_regular_file(*path, kMaxJournalBytes, ops);
    if (!text && text.error().kind == support::ReadErrorKind::NotFound) {
        return std::vector<ActivityView>{};  // removed since it was looked at
    }
    std::expected<std::vector<ActivityView>, JournalUnavailable> records =
        std::unexpected(JournalUnavailable::Unreadable);
    if (text) {
        records = parse_journal(*text, workspace_id);
    } else {
        records = std::unexpected(unavailable_for(text.error().kind));
    }
    // Only what is there to stay is set aside; a read the system refused this time (an I/O
    // error, a file being replaced) may well succeed at the next request.
    if (!records && records.error() != JournalUnavailable::Unreadable) {
        set_aside(*path, seen, ops);
    }
    return records;
}

JournalSave save(const std::filesystem::path& data_root, std::string_view workspace_id,
                 std::span<const ActivityView> feed) {
    return save(data_root, workspace_id, feed, support::FileOps::system());
}

JournalSave save(const std::filesystem::path& data_root, std::string_view workspace_id,
                 std::span<const ActivityView> feed, support::FileOps& ops) {
    auto path = journal_path(data_root, workspace_id);
    if (!path) {
        return JournalSave::Failed;
    }
    auto dir = support::prepare_private_folder(path->parent_path());
    if (!dir) {
        return JournalSave::Failed;
    }
    auto text = journal_text(workspace_id, feed);
    if (!text) {
        return JournalSave::Failed;
    }
    support::AtomicWriteOptions options;
    options.temp_name = support::TempNameForm{".tmp", "", support::RandomPart::SixCharacters};
    options.mode = 0600;
    options.directory_flush = support::DirectoryFlush::No;
    options.ops = &ops;
    auto written = support::write_atomically_at(dir->get(), kJournalName, *text, options);
    return written ? JournalSave::Saved : JournalSave::Failed;
}

}  // namespace kestravon::activity_journal
