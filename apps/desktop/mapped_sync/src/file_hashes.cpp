// The recorded hashes: read and checked whole (a record as the run wrote it without building a
// document first), looked up by the identity fstat gives, written as the run's other records are.
#include "file_hashes.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "change_time_file_systems.h"
#include "dir_fd.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/support/directory.h"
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

// One file's entry as a record states it.
struct StatedFile {
    std::string_view relative;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    std::int64_t opened_ns = 0;
    std::string_view sha256;
    std::optional<std::uint64_t> begins;
};

// The content's text as save() writes it, read in that order without building a document:
//   {"written_ns":N,"pointer_line":"…","folders":[{"folder":"…","files":[["…",device,inode,
//   size,modified,changed,opened,"…"(,begins)],…]},…]}
// Only that form is read: a string holding an escape or a control character, a number with a
// sign, fraction or exponent where none belongs, or out of range, white space, another order
// of members, and anything after the content make it give up (the record is then read as a
// document, which decides on it).
class WrittenContent {
  public:
    explicit WrittenContent(std::string_view text) : text_(text) {}

    [[nodiscard]] bool literal(std::string_view expected) {
        if (!text_.substr(at_).starts_with(expected)) {
            return false;
        }
        at_ += expected.size();
        return true;
    }
    [[nodiscard]] bool next_is(char c) const { return at_ < text_.size() && text_[at_] == c; }
    [[nodiscard]] bool at_end() const { return at_ == text_.size(); }

    [[nodiscard]] std::optional<std::string_view> string() {
        if (!literal("\"")) {
            return std::nullopt;
        }
        const std::size_t begin = at_;
        for (; at_ < text_.size(); ++at_) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                return text_.substr(begin, at_++ - begin);
            }
            if (c == '\\' || c < 0x20) {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }
    [[nodiscard]] std::optional<std::uint64_t> u64() {
        const std::size_t begin = at_;
        std::uint64_t value = 0;
        for (; at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; ++at_) {
            const auto digit = static_cast<std::uint64_t>(text_[at_] - '0');
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                return std::nullopt;
            }
            value = value * 10 + digit;
        }
        if (at_ == begin || (text_[begin] == '0' && at_ - begin > 1)) {
            return std::nullopt;
        }
        return value;
    }
    [[nodiscard]] std::optional<std::int64_t> i64() {
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (literal("-")) {
            auto magnitude = u64();
            // "-0" and the most negative value are left to the document's reading.
            if (!magnitude || *magnitude == 0 || *magnitude > kMax) {
                return std::nullopt;
            }
            return -static_cast<std::int64_t>(*magnitude);
        }
        auto value = u64();
        if (!value || *value > kMax) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(*value);
    }

  private:
    std::string_view text_;
    std::size_t at_ = 0;
};

std::optional<StatedFile> written_file(WrittenContent& in) {
    StatedFile f;
    auto relative = in.string();
    if (!relative || !in.literal(",")) {
        return std::nullopt;
    }
    f.relative = *relative;
    for (std::uint64_t* field : {&f.device, &f.inode, &f.size}) {
        auto value = in.u64();
        if (!value || !in.literal(",")) {
            return std::nullopt;
        }
        *field = *value;
    }
    for (std::int64_t* field : {&f.modified_ns, &f.changed_ns, &f.opened_ns}) {
        auto value = in.i64();
        if (!value || !in.literal(",")) {
            return std::nullopt;
        }
        *field = *value;
    }
    auto sha256 = in.string();
    if (!sha256) {
        return std::nullopt;
    }
    f.sha256 = *sha256;
    if (in.literal(",")) {
        auto begins = in.u64();
        if (!begins) {
            return std::nullopt;
        }
        f.begins = *begins;
    }
    if (!in.literal("]")) {
        return std::nullopt;
    }
    return f;
}

}  // namespace

// What load() gathers, by either reading of the record; every entry passes the same checks.
struct FileHashes::Loading {
    explicit Loading(std::string_view line) : pointer_line(line) {}

    std::string_view pointer_line;  // this run's
    std::int64_t written_at = 0;
    bool starts_hold = false;
    Entries entries;

    void begin(std::int64_t written, std::optional<std::string_view> line) {
        written_at = written;
        // How files began, told against another line (or by a record from before it was
        // kept), says nothing of how they begin against ours.
        starts_hold = line && *line == pointer_line;
        entries.clear();
    }

    // False for an entry no record of ours holds.
    [[nodiscard]] bool take(std::string_view base, const StatedFile& f) {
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

    [[nodiscard]] bool from_document(const json::Value& content) {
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
        begin(*json::as_i64(*at),
              line != nullptr ? json::as_string(*line) : std::optional<std::string_view>());
        for (const json::Value& folder : *folders) {
            const json::Value* base =
                folder.is_object() ? json::find_member(folder, "folder") : nullptr;
            const json::Value* files =
                folder.is_object() ? json::find_member(folder, "files") : nullptr;
            if (base == nullptr || files == nullptr || !json::as_string(*base) ||
                !is_recorded_path(*json::as_string(*base)) || !files->is_array()) {
                return false;
            }
            for (const json::Value& f : *files) {
                if (!f.is_array() || (f.size() != 8 && f.size() != 9)) {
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
                std::optional<std::uint64_t> begins;
                if (f.size() == 9) {
                    begins = json::as_u64(f[8]);
                    if (!begins) {
                        return false;
                    }
                }
                if (!relative || !device || !inode || !size || !modified || !changed || !opened ||
                    !sha256 ||
                    !take(*json::as_string(*base),
                          StatedFile{*relative, *device, *inode, *size, *modified, *changed,
                                     *opened, *sha256, begins})) {
                    return false;
                }
            }
        }
        return true;
    }

    // A record of 20,000 entries read as a document first was a tenth of a pass with nothing
    // changed; read this way, it builds the entries and nothing else.
    [[nodiscard]] bool from_written_text(std::string_view content) {
        WrittenContent in(content);
        if (!in.literal("{\"written_ns\":")) {
            return false;
        }
        auto written = in.i64();
        if (!written || !in.literal(",\"pointer_line\":")) {
            return false;
        }
        auto line = in.string();
        if (!line || !domain::utf8::is_valid(*line) || !in.literal(",\"folders\":[")) {
            return false;
        }
        begin(*written, *line);
        for (bool first = true; !in.next_is(']'); first = false) {
            if ((!first && !in.literal(",")) || !in.literal("{\"folder\":")) {
                return false;
            }
            auto base = in.string();
            if (!base || !is_recorded_path(*base) || !in.literal(",\"files\":[")) {
                return false;
            }
            for (bool first_file = true; !in.next_is(']'); first_file = false) {
                if (!first_file && !in.literal(",")) {
                    return false;
                }
                if (!in.literal("[")) {
                    return false;
                }
                auto file = written_file(in);
                if (!file || !take(*base, *file)) {
                    return false;
                }
            }
            if (!in.literal("]}")) {
                return false;
            }
        }
        return in.literal("]}") && in.at_end();
    }
};

MappedSyncResultOf<FileHashes> FileHashes::load(const fs::path& file, Time now,
                                                support::FileOps& ops, std::string pointer_line,
                                                std::chrono::nanoseconds full_read_period) {
    FileHashes hashes(std::move(pointer_line));
    hashes.now_ns_ = ns_since_epoch(now);
    hashes.full_read_period_ns_ = std::max<std::int64_t>(full_read_period.count(), 0);
    Loading loading(hashes.pointer_line_);
    KESTRAVON_TRY(
        found, load_record(
                   file, RecordForm{kFileHashesKind, std::nullopt}, ops,
                   [&](const json::Value& content) { return loading.from_document(content); },
                   [&](std::string_view content) { return loading.from_written_text(content); }));
    if (!*found) {
        return hashes;
    }
    if (loading.written_at > ns_since_epoch(now)) {
        KESTRAVON_TRY(remove_record(file, ops));
        return hashes;
    }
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
