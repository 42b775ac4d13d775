// The recorded hashes: read and checked whole, looked up by the identity fstat gives, written as
// the run's other records are.
#include "file_hashes.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "dir_fd.h"
#include "kestravon/domain/utf8.h"
#include "run_records.h"

namespace kestravon::mapped_sync::detail {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

constexpr std::string_view kFileHashesKind = "file-hashes";
// Far above any path a mapping's inventory takes; a longer text is not one of ours.
constexpr std::size_t kMaxRecordedPath = 16 * 1024;

std::int64_t changed_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 +
           static_cast<std::int64_t>(st.st_ctim.tv_nsec);
}

std::int64_t ns_since_epoch(FileHashes::Time t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string key_of(const fs::path& base, std::string_view relative) {
    std::string key = base.native();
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

MappedSyncResultOf<FileHashes> FileHashes::load(const fs::path& file, Time now,
                                                support::FileOps& ops, std::string pointer_line) {
    FileHashes hashes(std::move(pointer_line));
    std::int64_t written_at = 0;
    Entries entries;
    auto accept = [&](const json::Value& content) {
        const json::Value* at =
            content.is_object() ? json::find_member(content, "written_ns") : nullptr;
        const json::Value* folders =
            content.is_object() ? json::find_member(content, "folders") : nullptr;
        const json::Value* line =
            content.is_object() ? json::find_member(content, "pointer_line") : nullptr;
        if (at == nullptr || folders == nullptr || !json::as_i64(*at) || !folders->is_array() ||
            (line != nullptr && !json::as_string(*line))) {
            return false;
        }
        written_at = *json::as_i64(*at);
        // How files began, told against another line (or by a record from before it was
        // kept), says nothing of how they begin against ours.
        const bool starts_hold = line != nullptr && *json::as_string(*line) == hashes.pointer_line_;
        for (const json::Value& folder : *folders) {
            const json::Value* base =
                folder.is_object() ? json::find_member(folder, "folder") : nullptr;
            const json::Value* files =
                folder.is_object() ? json::find_member(folder, "files") : nullptr;
            if (base == nullptr || files == nullptr || !json::as_string(*base) ||
                !is_recorded_path(*json::as_string(*base)) || !files->is_array()) {
                return false;
            }
            const fs::path base_path(std::string(*json::as_string(*base)));
            for (const json::Value& f : *files) {
                if (!f.is_array() || (f.size() != 8 && f.size() != 9)) {
                    return false;
                }
                std::optional<Start> start;
                if (f.size() == 9) {
                    auto begins = json::as_u64(f[8]);
                    if (!begins || *begins > 1) {
                        return false;
                    }
                    if (starts_hold) {
                        start = *begins == 1 ? Start::PointerLine : Start::Other;
                    }
                }
                auto relative = json::as_string(f[0]);
                auto device = json::as_u64(f[1]);
                auto inode = json::as_u64(f[2]);
                auto size = json::as_u64(f[3]);
                auto modified = json::as_i64(f[4]);
                auto changed = json::as_i64(f[5]);
                auto opened = json::as_i64(f[6]);
                auto sha256 = json::as_string(f[7]);
                if (!relative || !is_recorded_path(*relative) || !device || !inode || !size ||
                    !modified || !changed || !opened || *opened > written_at || !sha256 ||
                    !is_sha256_text(*sha256) || entries.size() >= kMaxRecordedHashes) {
                    return false;
                }
                const bool inserted =
                    entries
                        .emplace(key_of(base_path, *relative),
                                 Entry{*device, *inode, *size, *modified, *changed, *opened,
                                       sha256_array(*sha256), start})
                        .second;
                if (!inserted) {
                    return false;
                }
            }
        }
        return true;
    };
    KESTRAVON_TRY(found, load_record(file, RecordForm{kFileHashesKind, std::nullopt}, ops, accept));
    if (!*found) {
        return hashes;
    }
    if (written_at > ns_since_epoch(now)) {
        KESTRAVON_TRY(remove_record(file, ops));
        return hashes;
    }
    hashes.loaded_ = std::move(entries);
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

std::optional<FileHashes::Recorded> FileHashes::recorded(const fs::path& base,
                                                         std::string_view relative,
                                                         const struct stat& st) const {
    if (loaded_.empty()) {
        return std::nullopt;
    }
    auto found = loaded_.find(Parts{base.native(), relative});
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
    if (!racily_clean(e, modified, changed)) {
        return std::nullopt;
    }
    return Recorded{e.sha256_text(), e.start};
}

bool FileHashes::racily_clean(const Entry& e, std::int64_t modified_ns, std::int64_t changed_ns) {
    // A write in the tick the file was read in would have left every time as it was.
    const std::int64_t clean_before = e.opened_ns - kRacyWindow.count();
    return modified_ns < clean_before && changed_ns < clean_before;
}

void FileHashes::vouch_for_starts(const fs::path& worktree, dev_sync::InspectionMemo& memo) const {
    const std::string_view root(worktree.native());
    for (const auto& [key, e] : loaded_) {
        if (!e.start || !racily_clean(e, e.modified_ns, e.changed_ns)) {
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
        key_of(base, relative),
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
    json::Value folders = json::Value::array();
    for (const auto& [base, files] : by_folder) {
        json::Value listed = json::Value::array();
        for (const auto& [relative, e] : files) {
            json::Value entry = json::Value::array({std::string(relative), e->device, e->inode,
                                                    e->size, e->modified_ns, e->changed_ns,
                                                    e->opened_ns, std::string(e->sha256_text())});
            if (e->start) {
                entry.push_back(*e->start == Start::PointerLine ? 1 : 0);
            }
            listed.push_back(std::move(entry));
        }
        json::Value folder = json::Value::object();
        folder["folder"] = std::string(base);
        folder["files"] = std::move(listed);
        folders.push_back(std::move(folder));
    }
    json::Value content = json::Value::object();
    content["written_ns"] = ns_since_epoch(now);
    content["pointer_line"] = pointer_line_;
    content["folders"] = std::move(folders);
    return write_record(file, RecordForm{kFileHashesKind, std::nullopt}, std::move(content), ops);
}

}  // namespace kestravon::mapped_sync::detail
