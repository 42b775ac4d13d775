// The envelope of the run's records: their kind, their baseline and their own check, read with
// every refusal setting the record aside.
#include "run_records.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "kestravon/support/ascii.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/files.h"
#include "kestravon/support/set_aside.h"
#include "kestravon/support/sha256.h"

namespace kestravon::mapped_sync::detail {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

constexpr std::uint64_t kRecordVersion = 2;
// Far above what 10,000 files per mapping need; a larger file is not one of ours.
constexpr std::size_t kMaxRecordBytes = 64 * 1024 * 1024;

// The record's own check: the SHA-256 of its compact text without the check.
std::optional<std::string> check_of(const json::Value& unchecked) {
    auto text = json::write_compact(unchecked);
    if (!text) {
        return std::nullopt;
    }
    auto digest = support::sha256(*text);
    return digest ? std::optional<std::string>(std::move(*digest)) : std::nullopt;
}

// A record's text in the envelope's layout: the check is the last member and one line end
// follows the object, so the text before the check is the compact text the check was taken of.
struct SealedText {
    std::string_view before_check;  // up to the comma before the check
    std::string_view stated;        // the check it states
};

constexpr std::string_view kCheckMember = ",\"check\":\"";
constexpr std::string_view kSealedEnd = "\"}\n";

std::optional<SealedText> as_sealed(std::string_view text) {
    constexpr std::size_t kHexDigits = 64;
    const std::size_t tail = kCheckMember.size() + kHexDigits + kSealedEnd.size();
    if (text.size() <= tail || !text.ends_with(kSealedEnd) ||
        text.substr(text.size() - tail, kCheckMember.size()) != kCheckMember) {
        return std::nullopt;
    }
    return SealedText{text.substr(0, text.size() - tail),
                      text.substr(text.size() - kSealedEnd.size() - kHexDigits, kHexDigits)};
}

// The check of the record whose compact text without its check is `before_check` and "}".
std::optional<std::string> check_before(std::string_view before_check) {
    std::string unchecked(before_check);
    unchecked.push_back('}');
    auto digest = support::sha256(unchecked);
    return digest ? std::optional<std::string>(std::move(*digest)) : std::nullopt;
}

enum class Envelope { Current, Stale, Damaged };

// `root` loses its check; `text` is what it was read from, whose own check `text_checked` says
// already held.
Envelope read_envelope(json::Value& root, std::string_view text, bool text_checked,
                       const RecordForm& form, const json::Value*& content) {
    content = nullptr;
    if (!root.is_object()) {
        return Envelope::Damaged;
    }
    const json::Value* kind = json::find_member(root, "record");
    const json::Value* version = json::find_member(root, "version");
    const json::Value* check = json::find_member(root, "check");
    if (kind == nullptr || version == nullptr || check == nullptr ||
        json::find_member(root, "content") == nullptr || json::as_string(*kind) != form.kind ||
        json::as_u64(*version) != kRecordVersion || !json::as_string(*check)) {
        return Envelope::Damaged;
    }
    const std::string stated(*json::as_string(*check));
    // The text's own reading stands for the document's only where it gives the same check;
    // any other layout is put into compact text again, as the check was taken of it.
    const bool checked = text_checked || RecordEnvelope::check_holds(text, stated);
    root.erase("check");
    if (!checked && check_of(root) != std::optional<std::string>(stated)) {
        return Envelope::Damaged;
    }
    content = json::find_member(root, "content");
    const json::Value* baseline = json::find_member(root, "baseline");
    if ((baseline != nullptr) != form.baseline.has_value()) {
        return Envelope::Damaged;
    }
    if (baseline != nullptr) {
        auto named = json::as_string(*baseline);
        if (!named || !is_sha256_text(*named)) {
            return Envelope::Damaged;
        }
        if (*named != *form.baseline) {
            return Envelope::Stale;
        }
    }
    return Envelope::Current;
}

}  // namespace

RecordEnvelope::RecordEnvelope(const RecordForm& form) : opening_("{\"record\":") {
    json::append_quoted(opening_, form.kind);
    opening_ += fmt::format(",\"version\":{}", kRecordVersion);
    if (form.baseline) {
        opening_ += ",\"baseline\":";
        json::append_quoted(opening_, *form.baseline);
    }
    opening_ += ",\"content\":";
}

std::optional<std::string> RecordEnvelope::seal(std::string_view content) const {
    std::string text = opening_;
    text += content;
    auto check = check_before(text);
    if (!check) {
        return std::nullopt;
    }
    text += kCheckMember;
    text += *check;
    text += kSealedEnd;
    return text;
}

std::optional<std::string_view> RecordEnvelope::open(std::string_view text) const {
    auto sealed = as_sealed(text);
    if (!sealed || !sealed->before_check.starts_with(opening_) ||
        check_before(sealed->before_check) != std::optional<std::string>(sealed->stated)) {
        return std::nullopt;
    }
    return sealed->before_check.substr(opening_.size());
}

bool RecordEnvelope::check_holds(std::string_view text, std::string_view stated) {
    auto sealed = as_sealed(text);
    return sealed && check_before(sealed->before_check) == std::optional<std::string>(stated);
}

std::string baseline_identity(const Baseline& baseline) {
    auto text = json::write_compact(baseline_to_json(baseline));
    auto digest = text ? support::sha256(*text) : std::expected<std::string, support::OsError>();
    // Only a failing digest library leaves no identity; no record then ever matches, which
    // costs their help and nothing else.
    return text && digest ? *digest : std::string();
}

bool is_sha256_text(std::string_view text) {
    return text.size() == 64 && support::is_hex_text(text, support::HexLetters::LowerOnly);
}

MappedSyncResultOf<bool> load_record(
    const fs::path& file, const RecordForm& form, support::FileOps& ops,
    const std::function<bool(const json::Value& content)>& accept,
    const std::function<bool(std::string_view content)>& take_written) {
    auto folder = support::open_directory(file.parent_path(), support::FollowLinks::No);
    if (!folder) {
        if (folder.error().errno_value == ENOENT) {
            return false;
        }
        return io_failure(folder.error());
    }
    const std::string name = file.filename().native();
    struct stat seen {};
    if (::fstatat(folder->get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        return io_failure(support::OsError::last("fstatat"));
    }
    auto set_aside = [&] {
        (void)support::set_aside_unusable(folder->get(), name, seen, ops);
        return false;
    };
    if (!S_ISREG(seen.st_mode)) {
        return set_aside();
    }
    auto text = support::read_regular_file_at(folder->get(), name.c_str(), kMaxRecordBytes, ops);
    if (!text) {
        switch (text.error().kind) {
            case support::ReadErrorKind::NotFound:
                return false;
            case support::ReadErrorKind::NotRegularFile:
            case support::ReadErrorKind::TooLarge:
                return set_aside();
            case support::ReadErrorKind::Io:
                break;
        }
        return io_failure(text.error().os);
    }
    // A text whose own check held is not hashed again when its reader gives it back.
    bool text_checked = false;
    if (take_written) {
        auto content = RecordEnvelope(form).open(*text);
        if (content && take_written(*content)) {
            return true;
        }
        text_checked = content.has_value();
    }
    auto root = json::parse_strict(*text);
    if (!root) {
        return set_aside();
    }
    const json::Value* content = nullptr;
    switch (read_envelope(*root, *text, text_checked, form, content)) {
        case Envelope::Damaged:
            return set_aside();
        case Envelope::Stale:
            if (auto removed = ops.unlink_at(folder->get(), name.c_str(), 0);
                !removed && removed.error().errno_value != ENOENT) {
                return io_failure(removed.error());
            }
            return false;
        case Envelope::Current:
            break;
    }
    if (!accept(*content)) {
        return set_aside();
    }
    return true;
}

MappedSyncResultOf<void> write_record(const fs::path& file, const RecordForm& form,
                                      json::Value content, support::FileOps& ops) {
    auto text = json::write_compact(content);
    if (!text) {
        return std::unexpected(MappedSyncError::BaselineCorrupt{});
    }
    return write_record_text(file, form, *text, ops);
}

MappedSyncResultOf<void> write_record_text(const fs::path& file, const RecordForm& form,
                                           std::string_view content, support::FileOps& ops) {
    auto text = RecordEnvelope(form).seal(content);
    if (!text) {
        return std::unexpected(MappedSyncError::BaselineCorrupt{});
    }
    support::AtomicWriteOptions options;
    options.ops = &ops;
    // A record precedes the steps it describes on disk too, a power cut included: the steps
    // rename files in other folders, whose order against this one's the disk does not keep.
    options.directory_flush = support::DirectoryFlush::Yes;
    auto folder = support::open_directory(file.parent_path(), support::FollowLinks::No);
    if (!folder) {
        return io_failure(folder.error());
    }
    if (auto written =
            support::write_atomically_at(folder->get(), file.filename().c_str(), *text, options);
        !written) {
        return io_failure(written.error().os);
    }
    return {};
}

MappedSyncResultOf<void> remove_record(const fs::path& file, support::FileOps& ops) {
    auto folder = support::open_directory(file.parent_path(), support::FollowLinks::No);
    if (!folder) {
        return folder.error().errno_value == ENOENT ? MappedSyncResultOf<void>{}
                                                    : io_failure(folder.error());
    }
    if (auto removed = ops.unlink_at(folder->get(), file.filename().c_str(), 0);
        !removed && removed.error().errno_value != ENOENT) {
        return io_failure(removed.error());
    }
    return {};
}

}  // namespace kestravon::mapped_sync::detail
