// The recorded hashes: read and checked whole, looked up by the identity fstat gives, written as
// the run's other records are.
#include "file_hashes.h"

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

bool is_recorded_path(std::string_view text) {
    return !text.empty() && text.size() <= kMaxRecordedPath &&
           text.find('\0') == std::string_view::npos && domain::utf8::is_valid(text);
}

}  // namespace

MappedSyncResultOf<FileHashes> FileHashes::load(const fs::path& file, Time now,
                                                support::FileOps& ops) {
    FileHashes hashes;
    std::int64_t written_at = 0;
    Entries entries;
    auto accept = [&](const json::Value& content) {
        const json::Value* at =
            content.is_object() ? json::find_member(content, "written_ns") : nullptr;
        const json::Value* folders =
            content.is_object() ? json::find_member(content, "folders") : nullptr;
        if (at == nullptr || folders == nullptr || !json::as_i64(*at) || !folders->is_array()) {
            return false;
        }
        written_at = *json::as_i64(*at);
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
                if (!f.is_array() || f.size() != 8) {
                    return false;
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
                const bool inserted = entries
                                          .emplace(key_of(base_path, *relative),
                                                   Entry{*device, *inode, *size, *modified,
                                                         *changed, *opened, std::string(*sha256)})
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

const std::string* FileHashes::recorded(const fs::path& base, std::string_view relative,
                                        const struct stat& st) const {
    if (loaded_.empty()) {
        return nullptr;
    }
    auto found = loaded_.find(key_of(base, relative));
    if (found == loaded_.end()) {
        return nullptr;
    }
    const Entry& e = found->second;
    const std::int64_t modified = modified_ns(st);
    const std::int64_t changed = changed_ns(st);
    if (static_cast<std::uint64_t>(st.st_dev) != e.device ||
        static_cast<std::uint64_t>(st.st_ino) != e.inode ||
        static_cast<std::uint64_t>(st.st_size) != e.size || modified != e.modified_ns ||
        changed != e.changed_ns) {
        return nullptr;
    }
    // Racily clean: a write in the tick the file was read in would have left every time as it
    // was.
    const std::int64_t clean_before = e.opened_ns - kRacyWindow.count();
    if (modified >= clean_before || changed >= clean_before) {
        return nullptr;
    }
    return &e.sha256;
}

void FileHashes::note(const fs::path& base, std::string_view relative, const struct stat& st,
                      const std::string& sha256, std::optional<Time> opened_at) {
    std::string key = key_of(base, relative);
    std::int64_t opened = 0;
    if (opened_at) {
        ++hashed_;
        opened = ns_since_epoch(*opened_at);
    } else if (auto found = loaded_.find(key); found != loaded_.end()) {
        // Clean since it was read then, so still vouched for by that read.
        opened = found->second.opened_ns;
    } else {
        return;
    }
    noted_.insert_or_assign(std::move(key), Entry{static_cast<std::uint64_t>(st.st_dev),
                                                  static_cast<std::uint64_t>(st.st_ino),
                                                  static_cast<std::uint64_t>(st.st_size),
                                                  modified_ns(st), changed_ns(st), opened, sha256});
}

MappedSyncResultOf<void> FileHashes::save(const fs::path& file, Time now,
                                          support::FileOps& ops) const {
    if (hashed_ == 0) {
        return {};
    }
    // By folder, each folder's files in byte order of their paths: the same inventories give
    // the same text.
    std::map<std::string_view, std::map<std::string_view, const Entry*>> by_folder;
    std::size_t kept = 0;
    for (const auto& [key, entry] : noted_) {
        const std::string_view k(key);
        const std::size_t nul = k.find('\0');
        const std::string_view base = k.substr(0, nul);
        const std::string_view relative = k.substr(nul + 1);
        if (kept == kMaxRecordedHashes || !is_recorded_path(base) || !is_recorded_path(relative)) {
            continue;
        }
        by_folder[base].emplace(relative, &entry);
        ++kept;
    }
    json::Value folders = json::Value::array();
    for (const auto& [base, files] : by_folder) {
        json::Value listed = json::Value::array();
        for (const auto& [relative, e] : files) {
            listed.push_back(
                json::Value::array({std::string(relative), e->device, e->inode, e->size,
                                    e->modified_ns, e->changed_ns, e->opened_ns, e->sha256}));
        }
        json::Value folder = json::Value::object();
        folder["folder"] = std::string(base);
        folder["files"] = std::move(listed);
        folders.push_back(std::move(folder));
    }
    json::Value content = json::Value::object();
    content["written_ns"] = ns_since_epoch(now);
    content["folders"] = std::move(folders);
    return write_record(file, RecordForm{kFileHashesKind, std::nullopt}, std::move(content), ops);
}

}  // namespace kestravon::mapped_sync::detail
