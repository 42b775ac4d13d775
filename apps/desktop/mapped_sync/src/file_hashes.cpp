// The recorded hashes: read and checked whole (a record as the run wrote it without building a
// document first), looked up by the identity fstat gives, written as the run's other records are.
#include "file_hashes.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "change_time_file_systems.h"
#include "dir_fd.h"
#include "file_hashes_text.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/support/directory.h"
#include "run_records.h"

namespace kestravon::mapped_sync::detail {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

// Far above any path a mapping's inventory takes; a longer text is not one of ours.
constexpr std::size_t kMaxRecordedPath = 16 * 1024;

std::int64_t changed_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 +
           static_cast<std::int64_t>(st.st_ctim.tv_nsec);
}

std::int64_t ns_since_epoch(FileHashes::Time t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string key_of(std::string_view base, std::string_view relative) {
    std::string key(base);
    key.push_back('\0');
    key.append(relative);
    return key;
}

// FNV-1a, which can go on from one part of a key to the next as if they were joined.
constexpr std::size_t kFnvOffset = 14695981039346656037ULL;
constexpr std::size_t kFnvPrime = 1099511628211ULL;
std::size_t fnv_on(std::size_t hash, std::string_view text) {
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * kFnvPrime;
    }
    return hash;
}

std::array<char, 64> sha256_array(std::string_view text) {
    std::array<char, 64> out{};
    std::copy_n(text.begin(), std::min(text.size(), out.size()), out.begin());
    return out;
}

bool is_recorded_path(std::string_view text) {
    return !text.empty() && text.size() <= kMaxRecordedPath &&
           text.find('\0') == std::string_view::npos && domain::utf8::is_valid(text);
}

}  // namespace

// What load() gathers, by either reading of the record; every entry passes the same checks.
struct FileHashes::Loading final : FileHashesText::Sink {
    explicit Loading(std::string_view line) : pointer_line(line) {}

    std::string_view pointer_line;  // this run's
    std::int64_t written_at = 0;
    bool starts_hold = false;
    std::string_view base;  // the folder of the entries read next
    Entries entries;

    bool head(std::int64_t written, std::optional<std::string_view> line) override {
        if (line && !domain::utf8::is_valid(*line)) {
            return false;
        }
        written_at = written;
        // How files began, told against another line (or by a record from before it was
        // kept), says nothing of how they begin against ours.
        starts_hold = line && *line == pointer_line;
        entries.clear();
        return true;
    }

    bool folder(std::string_view folder_base) override {
        base = folder_base;
        return is_recorded_path(base);
    }

    // False for an entry no record of ours holds.
    bool file(const StatedFile& f) override {
        if (!is_recorded_path(f.relative) || f.opened_ns > written_at ||
            !is_sha256_text(f.sha256) || entries.size() >= kMaxRecordedHashes ||
            (f.begins && *f.begins > 1)) {
            return false;
        }
        std::optional<Start> start;
        if (f.begins && starts_hold) {
            start = *f.begins == 1 ? Start::PointerLine : Start::Other;
        }
        return entries
            .emplace(key_of(base, f.relative),
                     Entry{f.device, f.inode, f.size, f.modified_ns, f.changed_ns, f.opened_ns,
                           sha256_array(f.sha256), start})
            .second;
    }
};

MappedSyncResultOf<FileHashes> FileHashes::load(const fs::path& file, Time now,
                                                support::FileOps& ops, std::string pointer_line,
                                                std::chrono::nanoseconds full_read_period) {
    FileHashes hashes(std::move(pointer_line));
    hashes.now_ns_ = ns_since_epoch(now);
    hashes.full_read_period_ns_ = std::max<std::int64_t>(full_read_period.count(), 0);
    Loading loading(hashes.pointer_line_);
    RecordRoad road = RecordRoad::AsDocument;
    KESTRAVON_TRY(found, load_record(
                             file, RecordForm{kFileHashesKind, std::nullopt}, ops,
                             [&](const json::Value& content) {
                                 return FileHashesText::read_document(content, loading);
                             },
                             [&](std::string_view content) {
                                 // A record of 20,000 entries read as a document first was a tenth
                                 // of a pass with nothing changed; read this way, it builds the
                                 // entries and nothing else.
                                 const bool taken = FileHashesText::read_written(content, loading);
                                 if (taken) {
                                     road = RecordRoad::AsWritten;
                                 }
                                 return taken;
                             }));
    if (!*found) {
        return hashes;
    }
    if (loading.written_at > ns_since_epoch(now)) {
        KESTRAVON_TRY(remove_record(file, ops));
        return hashes;
    }
    hashes.road_ = road;
    hashes.loaded_ = std::move(loading.entries);
    return hashes;
}

std::size_t FileHashes::KeyHash::operator()(std::string_view joined) const {
    return fnv_on(kFnvOffset, joined);
}

std::size_t FileHashes::KeyHash::operator()(const Parts& parts) const {
    const std::size_t base = fnv_on(kFnvOffset, parts.base);
    return fnv_on(fnv_on(base, std::string_view("\0", 1)), parts.relative);
}

bool FileHashes::KeyEqual::operator()(const Parts& parts, std::string_view joined) const {
    return joined.size() == parts.base.size() + 1 + parts.relative.size() &&
           joined.starts_with(parts.base) && joined[parts.base.size()] == '\0' &&
           joined.ends_with(parts.relative);
}

void FileHashes::learn_file_system(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return;
    }
    const bool kept = keeps_change_time_for_every_write(fd);
    const std::lock_guard lock(*learning_);
    file_systems_.insert_or_assign(static_cast<std::uint64_t>(st.st_dev), kept);
}

bool FileHashes::knows_file_system(std::uint64_t device) const {
    const std::lock_guard lock(*learning_);
    return file_systems_.contains(device);
}

bool FileHashes::trusted_device(std::uint64_t device) const {
    const std::lock_guard lock(*learning_);
    auto found = file_systems_.find(device);
    return found != file_systems_.end() && found->second;
}

bool FileHashes::due_for_full_read(std::size_t key_hash, const Entry& e) const {
    // Up to half the period off, by the path: entries read in one pass fall due over the
    // passes of the period's second half, and stay spread from then on.
    constexpr std::uint64_t kShares = 1024;
    const auto period = static_cast<std::uint64_t>(full_read_period_ns_);
    const std::uint64_t share = (key_hash >> 20) % kShares;
    const std::uint64_t off = (period / 2 / kShares) * share;
    const std::int64_t age = now_ns_ - e.opened_ns;
    return age >= static_cast<std::int64_t>(period - off);
}

std::optional<FileHashes::Recorded> FileHashes::recorded(const fs::path& base,
                                                         std::string_view relative,
                                                         const struct stat& st) const {
    if (loaded_.empty() || !trusted_device(static_cast<std::uint64_t>(st.st_dev))) {
        return std::nullopt;
    }
    const Parts parts{base.native(), relative};
    const std::size_t key_hash = KeyHash{}(parts);
    auto found = loaded_.find(parts);
    if (found == loaded_.end()) {
        return std::nullopt;
    }
    const Entry& e = found->second;
    const std::int64_t modified = modified_ns(st);
    const std::int64_t changed = changed_ns(st);
    if (static_cast<std::uint64_t>(st.st_dev) != e.device ||
        static_cast<std::uint64_t>(st.st_ino) != e.inode ||
        static_cast<std::uint64_t>(st.st_size) != e.size || modified != e.modified_ns ||
        changed != e.changed_ns) {
        return std::nullopt;
    }
    if (!racily_clean(e, modified, changed) || due_for_full_read(key_hash, e)) {
        return std::nullopt;
    }
    return Recorded{e.sha256_text(), e.start};
}

bool FileHashes::racily_clean(const Entry& e, std::int64_t modified_ns, std::int64_t changed_ns) {
    // A write in the tick the file was read in would have left every time as it was.
    const std::int64_t clean_before = e.opened_ns - kRacyWindow.count();
    return modified_ns < clean_before && changed_ns < clean_before;
}

void FileHashes::vouch_for_starts(const fs::path& worktree, dev_sync::InspectionMemo& memo) {
    const std::string_view root(worktree.native());
    if (loaded_.empty()) {
        return;
    }
    if (auto opened = support::open_directory(worktree, support::FollowLinks::No)) {
        learn_file_system(opened->get());
    }
    for (const auto& [key, e] : loaded_) {
        if (!e.start || !racily_clean(e, e.modified_ns, e.changed_ns) ||
            !trusted_device(e.device) || due_for_full_read(KeyHash{}(std::string_view(key)), e)) {
            continue;
        }
        const std::string_view k(key);
        const std::size_t nul = k.find('\0');
        const std::string_view base = k.substr(0, nul);
        const std::string_view relative = k.substr(nul + 1);
        std::string below;
        if (base.size() > root.size()) {
            if (!base.starts_with(root) || base[root.size()] != '/') {
                continue;
            }
            below.assign(base.substr(root.size() + 1));
            below.push_back('/');
        } else if (base != root) {
            continue;
        }
        below.append(relative);
        dev_sync::InspectionMemo::Seen seen;
        seen.device = e.device;
        seen.inode = e.inode;
        seen.size = static_cast<std::int64_t>(e.size);
        seen.modified_ns = e.modified_ns;
        seen.changed_ns = e.changed_ns;
        seen.start = *e.start;
        memo.vouch(below, seen);
    }
}

void FileHashes::note(const fs::path& base, std::string_view relative, const struct stat& st,
                      const std::string& sha256, std::optional<Time> opened_at,
                      std::optional<Start> start) {
    if (!is_sha256_text(sha256)) {
        return;  // not a hash this record can hold
    }
    const std::lock_guard lock(*noting_);
    std::int64_t opened = 0;
    if (opened_at) {
        ++hashed_;
        opened = ns_since_epoch(*opened_at);
    } else if (auto found = loaded_.find(Parts{base.native(), relative}); found != loaded_.end()) {
        // Clean since it was read then, so still vouched for by that read: the record's entry
        // is this one, as the identity matched it.
        if (found->second.start || !start) {
            carried_.push_back(&*found);
            return;
        }
        opened = found->second.opened_ns;
        ++starts_learned_;
    } else {
        return;
    }
    noted_.insert_or_assign(
        key_of(base.native(), relative),
        Entry{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
              static_cast<std::uint64_t>(st.st_size), modified_ns(st), changed_ns(st), opened,
              sha256_array(sha256), start});
}

MappedSyncResultOf<void> FileHashes::save(const fs::path& file, Time now,
                                          support::FileOps& ops) const {
    if (hashed_ == 0 && starts_learned_ == 0) {
        return {};
    }
    // By folder, each folder's files in byte order of their paths: the same inventories give
    // the same text.
    std::map<std::string_view, std::map<std::string_view, const Entry*>> by_folder;
    std::size_t kept = 0;
    auto keep = [&](const std::string& key, const Entry& entry) {
        const std::string_view k(key);
        const std::size_t nul = k.find('\0');
        const std::string_view base = k.substr(0, nul);
        const std::string_view relative = k.substr(nul + 1);
        if (kept == kMaxRecordedHashes || !is_recorded_path(base) || !is_recorded_path(relative)) {
            return;
        }
        if (by_folder[base].emplace(relative, &entry).second) {
            ++kept;
        }
    };
    // What this run read first: a file read again after its hash was taken from the record is
    // kept as read.
    for (const auto& [key, entry] : noted_) {
        keep(key, entry);
    }
    for (const Entries::value_type* taken : carried_) {
        keep(taken->first, taken->second);
    }
    if (!domain::utf8::is_valid(pointer_line_)) {
        return std::unexpected(MappedSyncError::BaselineCorrupt{});
    }
    FileHashesText text(ns_since_epoch(now), pointer_line_);
    for (const auto& [base, files] : by_folder) {
        text.folder(base);
        for (const auto& [relative, e] : files) {
            std::optional<std::uint64_t> begins;
            if (e->start) {
                begins = *e->start == Start::PointerLine ? 1 : 0;
            }
            text.file(StatedFile{relative, e->device, e->inode, e->size, e->modified_ns,
                                 e->changed_ns, e->opened_ns, e->sha256_text(), begins});
        }
    }
    return write_record_text(file, RecordForm{kFileHashesKind, std::nullopt},
                             std::move(text).finish(), ops);
}

}  // namespace kestravon::mapped_sync::detail
