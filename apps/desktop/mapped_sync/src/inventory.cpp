#include "kestravon/mapped_sync/inventory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "dir_fd.h"
#include "kestravon/domain/portable.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/mapped_sync/binary_versions.h"
#include "kestravon/support/files.h"

namespace kestravon::mapped_sync {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 17> kCodeContextSkippedFolders = {
    "node_modules", "target",      "dist", "build",         "out",           "coverage",
    "tmp",          "temp",        "logs", "runs",          "release",       "outputs",
    "artifacts",    "__pycache__", "venv", "site-packages", "agent_dataset",
};

constexpr std::array<std::string_view, 28> kTextExtensions = {
    "md",   "js",   "ts",   "py",    "sh",     "txt",    "csv",      "tsv",        "yml",  "xml",
    "css",  "tsx",  "jsx",  "sql",   "ini",    "log",    "svg",      "json",       "yaml", "toml",
    "html", "java", "conf", "astro", "svelte", "canvas", "markdown", "excalidraw",
};

constexpr std::array<std::string_view, 43> kBinaryExtensions = {
    "ai",   "7z",   "gz",    "db",     "doc",    "ppt",     "key",     "xls",  "pdf",
    "png",  "jpg",  "gif",   "psd",    "fig",    "dwg",     "dxf",     "mp3",  "wav",
    "m4a",  "aac",  "mp4",   "mov",    "mkv",    "avi",     "zip",     "rar",  "tar",
    "eml",  "msg",  "docx",  "pptx",   "xlsx",   "jpeg",    "webp",    "heic", "tiff",
    "flac", "webm", "pages", "sketch", "sqlite", "numbers", "sqlite3",
};

constexpr std::array<std::string_view, 6> kAttachmentExtensions = {"png", "jpg",  "jpeg",
                                                                   "gif", "webp", "pdf"};

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return out;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view word) {
    return std::find(table.begin(), table.end(), word) != table.end();
}

bool ends_with_ascii_folded(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() &&
           ascii_lower(name.substr(name.size() - suffix.size())) == suffix;
}

// The text after the last "." of a name that has a "." other than its first character.
std::optional<std::string_view> extension_of(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    return name.substr(dot + 1);
}

MappedSyncError from_open_errno(int e) {
    // A name that was a regular file during the walk and is now a link or something else.
    if (e == ELOOP || e == ENOTDIR || e == ENXIO) {
        return MappedSyncError::UnsafeFile{};
    }
    return MappedSyncError::Io{e};
}

// One read of at most 8,192 bytes from an open file.
MappedSyncResultOf<bool> probe_text_fd(int fd) {
    std::array<char, kTextProbeBytes> buffer{};
    ssize_t n = 0;
    do {
        n = ::read(fd, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return io_failure(errno);
    }
    return bytes_look_like_utf8_text(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

MappedSyncResultOf<bool> probe_text_at(int dir_fd, const char* name) {
    support::UniqueFd fd(
        ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        return std::unexpected(from_open_errno(errno));
    }
    return probe_text_fd(fd.get());
}

std::optional<std::string> canonical(const fs::path& path, int& error) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        error = errno;
        return std::nullopt;
    }
    std::string out(resolved);
    std::free(resolved);  // NOLINT: realpath's buffer comes from malloc
    error = 0;
    return out;
}

bool lies_inside(const fs::path& outer, const fs::path& inner) {
    return detail::strip_root(outer, inner).has_value();
}

struct PendingFolder {
    std::shared_ptr<support::UniqueFd> parent;  // empty for the root
    std::string name;
    fs::path full;
};

struct WalkEntry {
    domain::RelativePath repository_path;
    fs::path full;
    std::uint64_t size = 0;
    bool binary = false;
    std::optional<std::string> local_path;
    bool attachment = false;
    std::string open_relative;  // beneath the root, or beneath the attachment folder
};

struct Attachment {
    fs::path candidate;
    std::uint64_t size = 0;
    std::string relative;  // under the attachment folder
};

class Walk {
  public:
    Walk(const store::WorkspaceMapping& mapping, const fs::path& root)
        : mapping_(mapping),
          root_(root),
          code_context_(mapping.kind == store::WorkspaceMappingKind::CodeContext),
          dated_binaries_(mapping.kind == store::WorkspaceMappingKind::SharedFiles &&
                          store::same_path(root, mapping.local_root)),
          attachments_(mapping.kind == store::WorkspaceMappingKind::KnowledgeBase &&
                       store::same_path(root, mapping.local_root)) {}

    MappedSyncResultOf<Inventory> run() {
        auto root_fd = support::open_directory(root_, support::FollowLinks::No);
        if (!root_fd) {
            int e = root_fd.error();
            if (e == ENOTDIR || e == ELOOP) {
                return std::unexpected(MappedSyncError::WorkspaceStateUnsafe{});
            }
            return io_failure(e);
        }
        root_fd_ = std::make_shared<support::UniqueFd>(std::move(*root_fd));
        if (dated_binaries_) {
            ::tzset();
        }
        if (auto walked = walk(); !walked) {
            return std::unexpected(walked.error());
        }
        if (attachments_) {
            if (auto added = add_attachments(); !added) {
                return std::unexpected(added.error());
            }
        }
        return hash_all();
    }

  private:
    MappedSyncResultOf<void> walk() {
        std::vector<PendingFolder> stack;
        stack.push_back(PendingFolder{nullptr, {}, root_});
        while (!stack.empty()) {
            PendingFolder folder = std::move(stack.back());
            stack.pop_back();
            std::shared_ptr<support::UniqueFd> fd;
            if (!folder.parent) {
                fd = root_fd_;
            } else {
                auto opened = detail::open_subdirectory(folder.parent->get(), folder.name.c_str());
                if (!opened) {
                    return std::unexpected(from_open_errno(opened.error()));
                }
                fd = std::make_shared<support::UniqueFd>(std::move(*opened));
            }
            auto listing = detail::DirectoryListing::open(fd->get());
            if (!listing) {
                return io_failure(listing.error());
            }
            for (;;) {
                auto next = listing->next();
                if (!next) {
                    return io_failure(next.error());
                }
                if (!*next) {
                    break;
                }
                std::string name = std::move(**next);
                fs::path full = folder.full / name;
                auto st = detail::lstat_at(fd->get(), name.c_str());
                if (!st) {
                    return io_failure(st.error());
                }
                auto visited = visit(fd, name, full, *st, stack);
                if (!visited) {
                    return visited;
                }
            }
        }
        return {};
    }

    MappedSyncResultOf<void> visit(const std::shared_ptr<support::UniqueFd>& dir,
                                   const std::string& name, const fs::path& full,
                                   const struct stat& st, std::vector<PendingFolder>& stack) {
        bool utf8_name = domain::utf8::is_valid(name);
        if (S_ISDIR(st.st_mode)) {
            if (utf8_name) {
                std::string folded = ascii_lower(name);
                if (name.starts_with('.') || folded == "__pycache__" ||
                    (code_context_ && contains(kCodeContextSkippedFolders, folded))) {
                    return {};
                }
            }
            stack.push_back(PendingFolder{dir, name, full});
            return {};
        }
        if (S_ISLNK(st.st_mode)) {
            if (code_context_) {
                return {};
            }
            return std::unexpected(MappedSyncError::UnsafeFile{});
        }
        if (utf8_name) {
            std::string folded = ascii_lower(name);
            if (name.starts_with('.') || folded == "thumbs.db" || name.starts_with("~$") ||
                ends_with_ascii_folded(name, ".pyc") || ends_with_ascii_folded(name, ".pyo")) {
                return {};
            }
        }
        if (!S_ISREG(st.st_mode)) {
            if (code_context_) {
                return {};
            }
            return std::unexpected(MappedSyncError::UnsafeFile{});
        }
        auto size = static_cast<std::uint64_t>(st.st_size);
        if (code_context_) {
            if (size > kMaxCodeContextFileSize) {
                return {};
            }
            auto text = probe_text_at(dir->get(), name.c_str());
            if (!text) {
                return std::unexpected(text.error());
            }
            if (!*text || st.st_nlink > 1) {
                return {};
            }
        } else if (st.st_nlink > 1) {
            return std::unexpected(MappedSyncError::UnsafeFile{});
        }
        return record(dir->get(), name, full, st);
    }

    MappedSyncResultOf<void> record(int dir_fd, const std::string& name, const fs::path& full,
                                    const struct stat& st) {
        auto relative = relative_path(root_, full);
        if (!relative) {
            return std::unexpected(relative.error());
        }
        auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > kMaxFileSize) {
            return std::unexpected(MappedSyncError::FileTooLarge{
                mapping_.id, relative->str(), full, size, mapping_kind_label(mapping_.kind)});
        }
        WalkEntry entry{*relative, full, size, false, std::nullopt, false, relative->str()};
        if (dated_binaries_ && !binary_version_identity(relative->as_str())) {
            auto dated = is_dated_binary(dir_fd, name);
            if (!dated) {
                return std::unexpected(dated.error());
            }
            if (*dated) {
                auto name_at = dated_name(*relative, st);
                if (!name_at) {
                    return std::unexpected(name_at.error());
                }
                entry.repository_path = std::move(*name_at);
                entry.binary = true;
                entry.local_path = relative->str();
            }
        }
        return append(std::move(entry));
    }

    MappedSyncResultOf<bool> is_dated_binary(int dir_fd, const std::string& name) {
        auto extension = extension_of(name);
        if (extension && domain::utf8::is_valid(*extension)) {
            std::string folded = ascii_lower(*extension);
            if (contains(kTextExtensions, folded)) {
                return false;
            }
            if (contains(kBinaryExtensions, folded)) {
                return true;
            }
        }
        auto text = probe_text_at(dir_fd, name.c_str());
        if (!text) {
            return std::unexpected(text.error());
        }
        return !*text;
    }

    static MappedSyncResultOf<domain::RelativePath> dated_name(const domain::RelativePath& relative,
                                                               const struct stat& st) {
        std::string_view text = relative.as_str();
        std::size_t slash = text.rfind('/');
        std::string_view folder =
            slash == std::string_view::npos ? std::string_view{} : text.substr(0, slash);
        std::string_view file = slash == std::string_view::npos ? text : text.substr(slash + 1);
        std::size_t dot = file.rfind('.');
        BinaryVersionIdentity identity{
            std::string(folder),
            std::string(dot == std::string_view::npos ? file : file.substr(0, dot)),
            std::string(dot == std::string_view::npos ? std::string_view{} : file.substr(dot + 1)),
            {}};
        return identity.path_at(LocalMinute::from_unix_seconds(st.st_mtim.tv_sec));
    }

    // Adds an entry, refusing a second file under a repository path already taken: the
    // namespace lets an identical text pass, and the map would keep only one of the two.
    MappedSyncResultOf<void> append(WalkEntry entry) {
        if (!namespace_.insert_file(entry.repository_path)) {
            return std::unexpected(MappedSyncError::PortablePathUnsupported{});
        }
        auto [it, inserted] = taken_.emplace(entry.repository_path, entry.full);
        if (!inserted) {
            return std::unexpected(MappedSyncError::PortablePathUnsupported{});
        }
        entries_.push_back(std::move(entry));
        if (entries_.size() > kMaxInventoryRecords) {
            return std::unexpected(MappedSyncError::UnsafeFile{});
        }
        return {};
    }

    // The first folder from the root upwards that holds ".obsidian/app.json".
    MappedSyncResultOf<std::optional<fs::path>> find_vault() const {
        fs::path candidate = root_;
        for (;;) {
            struct stat st {};
            fs::path config = candidate / ".obsidian" / "app.json";
            if (::lstat(config.c_str(), &st) == 0) {
                if (!S_ISREG(st.st_mode)) {
                    return std::unexpected(MappedSyncError::UnsafeFile{});
                }
                return std::optional<fs::path>(candidate);
            }
            if (errno != ENOENT) {
                return io_failure(errno);
            }
            fs::path parent = candidate.parent_path();
            if (parent == candidate || parent.empty()) {
                return std::optional<fs::path>{};
            }
            candidate = parent;
        }
    }

    MappedSyncResultOf<std::optional<fs::path>> attachment_folder(const fs::path& vault) {
        auto text = support::read_regular_file(vault / ".obsidian" / "app.json",
                                               std::numeric_limits<std::size_t>::max());
        if (!text) {
            if (text.error().kind == support::ReadErrorKind::NotRegularFile) {
                return std::unexpected(MappedSyncError::UnsafeFile{});
            }
            return io_failure(text.error().errno_value != 0 ? text.error().errno_value : EIO);
        }
        auto config = nlohmann::json::parse(*text, nullptr, false);
        if (config.is_discarded()) {
            return std::unexpected(MappedSyncError::UnsafeFile{});
        }
        if (!config.is_object()) {
            return std::optional<fs::path>{};
        }
        auto member = config.find("attachmentFolderPath");
        if (member == config.end() || !member->is_string()) {
            return std::optional<fs::path>{};
        }
        std::string_view setting =
            domain::utf8::trim_white_space(member->get_ref<const std::string&>());
        if (setting.empty() || setting == ".") {
            return std::optional<fs::path>{};
        }
        fs::path relative(setting);
        if (relative.is_absolute() || setting.starts_with('/')) {
            return std::unexpected(MappedSyncError::UnsafeFile{});
        }
        for (const auto& part : detail::components(relative)) {
            if (part != "." && !detail::is_plain_name(part)) {
                return std::unexpected(MappedSyncError::UnsafeFile{});
            }
        }
        int error = 0;
        auto vault_canonical = canonical(vault, error);
        if (!vault_canonical) {
            return io_failure(error);
        }
        auto folder = canonical(vault / relative, error);
        if (!folder) {
            if (error == ENOENT) {
                return std::optional<fs::path>{};
            }
            return io_failure(error);
        }
        struct stat st {};
        if (!lies_inside(*vault_canonical, *folder) || ::stat(folder->c_str(), &st) != 0 ||
            !S_ISDIR(st.st_mode)) {
            return std::unexpected(MappedSyncError::UnsafeFile{});
        }
        return std::optional<fs::path>(*folder);
    }

    MappedSyncResultOf<void> add_attachments() {
        auto vault = find_vault();
        if (!vault) {
            return std::unexpected(vault.error());
        }
        if (!*vault) {
            return {};
        }
        auto folder = attachment_folder(**vault);
        if (!folder) {
            return std::unexpected(folder.error());
        }
        if (!*folder) {
            return {};
        }
        attachment_folder_ = **folder;
        int error = 0;
        auto mapped_root = canonical(root_, error);
        if (!mapped_root) {
            return io_failure(error);
        }
        std::map<domain::RelativePath, Attachment> found;
        std::size_t walked = entries_.size();
        for (std::size_t i = 0; i < walked; ++i) {
            const WalkEntry& note = entries_[i];
            const std::string file_name = note.full.filename().native();
            auto extension = extension_of(file_name);
            if (!extension || ascii_lower(*extension) != "md") {
                continue;
            }
            auto text = read_note(note.open_relative);
            if (!text) {
                return std::unexpected(text.error());
            }
            // A note that is not UTF-8 cannot be read for embeds; it still travels as a file.
            if (!*text) {
                continue;
            }
            for (const std::string& target : obsidian_embed_targets(**text)) {
                auto candidate = resolve_obsidian_asset(note.full.parent_path(), target,
                                                        *mapped_root, *attachment_folder_);
                if (!candidate) {
                    return std::unexpected(candidate.error());
                }
                if (!*candidate) {
                    continue;
                }
                auto gathered = gather(**candidate, found);
                if (!gathered) {
                    return gathered;
                }
            }
        }
        for (auto& [repository_path, attachment] : found) {
            if (auto it = taken_.find(repository_path); it != taken_.end()) {
                if (it->second != attachment.candidate) {
                    return std::unexpected(MappedSyncError::UnsafeFile{});
                }
                continue;
            }
            WalkEntry entry{repository_path,    attachment.candidate,
                            attachment.size,    false,
                            std::nullopt,       true,
                            attachment.relative};
            if (auto appended = append(std::move(entry)); !appended) {
                return appended;
            }
        }
        return {};
    }

    MappedSyncResultOf<void> gather(const fs::path& candidate,
                                    std::map<domain::RelativePath, Attachment>& found) const {
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0) {
            return io_failure(errno);
        }
        if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
            return std::unexpected(MappedSyncError::UnsafeFile{});
        }
        auto relative = relative_path(*attachment_folder_, candidate);
        if (!relative) {
            return std::unexpected(relative.error());
        }
        auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > kMaxFileSize) {
            return std::unexpected(MappedSyncError::FileTooLarge{
                mapping_.id, "引用附件/" + relative->str(), candidate, size,
                mapping_kind_label(store::WorkspaceMappingKind::KnowledgeBase)});
        }
        auto repository_path =
            domain::RelativePath::parse(std::string(kAttachmentPrefix) + relative->str());
        if (!repository_path) {
            return std::unexpected(MappedSyncError::PortablePathUnsupported{});
        }
        auto [it, inserted] =
            found.try_emplace(*repository_path, Attachment{candidate, size, relative->str()});
        if (!inserted && it->second.candidate != candidate) {
            return std::unexpected(MappedSyncError::UnsafeFile{});
        }
        return {};
    }

    // The note's text, or nothing when it is not UTF-8.
    MappedSyncResultOf<std::optional<std::string>> read_note(const std::string& relative) const {
        auto fd = detail::open_file_beneath(root_fd_->get(), relative);
        if (!fd) {
            return std::unexpected(from_open_errno(fd.error()));
        }
        std::string text;
        std::vector<char> buffer(65536);
        for (;;) {
            ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return io_failure(errno);
            }
            if (n == 0) {
                break;
            }
            text.append(buffer.data(), static_cast<std::size_t>(n));
        }
        if (!domain::utf8::is_valid(text)) {
            return std::optional<std::string>{};
        }
        return std::optional<std::string>(std::move(text));
    }

    MappedSyncResultOf<Inventory> hash_all() {
        support::UniqueFd attachment_fd;
        if (attachment_folder_) {
            auto opened = support::open_directory(*attachment_folder_, support::FollowLinks::No);
            if (!opened) {
                return std::unexpected(from_open_errno(opened.error()));
            }
            attachment_fd = std::move(*opened);
        }
        Inventory result;
        for (WalkEntry& entry : entries_) {
            int base = entry.attachment ? attachment_fd.get() : root_fd_->get();
            auto fd = detail::open_file_beneath(base, entry.open_relative);
            if (!fd) {
                return std::unexpected(from_open_errno(fd.error()));
            }
            struct stat st {};
            if (::fstat(fd->get(), &st) != 0) {
                return io_failure(errno);
            }
            if (!S_ISREG(st.st_mode)) {
                return std::unexpected(MappedSyncError::UnsafeFile{});
            }
            auto digest = detail::sha256_of_fd(fd->get());
            if (!digest) {
                return io_failure(digest.error());
            }
            result.insert_or_assign(
                std::move(entry.repository_path),
                FileRecord{std::move(*digest), std::move(entry.full), std::move(entry.local_path),
                           entry.size, entry.binary});
        }
        return result;
    }

    const store::WorkspaceMapping& mapping_;
    fs::path root_;
    bool code_context_;
    bool dated_binaries_;
    bool attachments_;
    std::shared_ptr<support::UniqueFd> root_fd_;
    domain::PortableNamespace namespace_;
    std::map<domain::RelativePath, fs::path> taken_;
    std::vector<WalkEntry> entries_;
    std::optional<fs::path> attachment_folder_;
};

}  // namespace

MappedSyncResultOf<Inventory> inventory(const store::WorkspaceMapping& mapping,
                                        const std::filesystem::path& root) {
    if (auto checked = validate_mapping_root(mapping); !checked) {
        return std::unexpected(checked.error());
    }
    return Walk(mapping, root).run();
}

bool bytes_look_like_utf8_text(std::string_view bytes) {
    if (bytes.find('\0') != std::string_view::npos) {
        return false;
    }
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t c = 0;
        std::size_t n = domain::utf8::decode(bytes, pos, c);
        if (n == 0) {
            // A sequence cut off by the end of the bytes is still text; anything else is not.
            auto lead = static_cast<unsigned char>(bytes[pos]);
            std::size_t want = (lead & 0xe0) == 0xc0   ? 2
                               : (lead & 0xf0) == 0xe0 ? 3
                               : (lead & 0xf8) == 0xf0 ? 4
                                                       : 0;
            if (want == 0 || pos + want <= bytes.size()) {
                return false;
            }
            // The bytes present must be a valid beginning: pad with continuation bytes that
            // keep the sequence in range and decode that.
            std::string padded(bytes.substr(pos));
            bool ok = true;
            for (std::size_t i = 1; i < padded.size(); ++i) {
                if ((static_cast<unsigned char>(padded[i]) & 0xc0) != 0x80) {
                    ok = false;
                }
            }
            if (!ok) {
                return false;
            }
            // Try every completion; the prefix is valid when one of them decodes.
            for (unsigned fill : {0x80U, 0xbfU, 0x90U, 0xa0U}) {
                std::string attempt = padded;
                while (attempt.size() < want) {
                    attempt.push_back(static_cast<char>(fill));
                }
                char32_t ignored = 0;
                if (domain::utf8::decode(attempt, 0, ignored) == want) {
                    return true;
                }
            }
            return false;
        }
        pos += n;
    }
    return true;
}

MappedSyncResultOf<bool> looks_like_utf8_text(const std::filesystem::path& file) {
    support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return io_failure(errno);
    }
    return probe_text_fd(fd.get());
}

MappedSyncResultOf<std::string> hash_file(const std::filesystem::path& file) {
    support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return io_failure(errno);
    }
    auto digest = detail::sha256_of_fd(fd.get());
    if (!digest) {
        return io_failure(digest.error());
    }
    return *digest;
}

MappedSyncResultOf<domain::RelativePath> relative_path(const std::filesystem::path& root,
                                                       const std::filesystem::path& path) {
    auto rest = detail::strip_root(root, path);
    if (!rest) {
        return std::unexpected(MappedSyncError::WorkspaceStateUnsafe{});
    }
    std::string text;
    for (const auto& part : *rest) {
        if (!detail::is_plain_name(part) || !domain::utf8::is_valid(part.native())) {
            return std::unexpected(MappedSyncError::PortablePathUnsupported{});
        }
        if (!text.empty()) {
            text.push_back('/');
        }
        text += part.native();
    }
    auto parsed = domain::RelativePath::parse(text);
    if (!parsed) {
        return std::unexpected(MappedSyncError::PortablePathUnsupported{});
    }
    return *parsed;
}

std::vector<std::string> obsidian_embed_targets(std::string_view note) {
    std::vector<std::string> targets;
    auto keep = [&targets](std::string_view target) {
        if (!target.empty()) {
            targets.emplace_back(target);
        }
    };
    for (std::size_t pos = 0;;) {
        std::size_t open = note.find("![[", pos);
        if (open == std::string_view::npos) {
            break;
        }
        std::size_t close = note.find("]]", open + 3);
        if (close == std::string_view::npos) {
            break;
        }
        std::string_view inner = note.substr(open + 3, close - open - 3);
        inner = inner.substr(0, inner.find_first_of("|#"));
        keep(domain::utf8::trim_white_space(inner));
        pos = close + 2;
    }
    for (std::size_t pos = 0;;) {
        std::size_t open = note.find("![", pos);
        if (open == std::string_view::npos) {
            break;
        }
        if (open + 2 < note.size() && note[open + 2] == '[') {
            pos = open + 3;
            continue;
        }
        std::size_t middle = note.find("](", open + 2);
        if (middle == std::string_view::npos) {
            break;
        }
        std::size_t close = note.find(')', middle + 2);
        if (close == std::string_view::npos) {
            break;
        }
        std::string_view inner =
            domain::utf8::trim_white_space(note.substr(middle + 2, close - middle - 2));
        while (!inner.empty() && (inner.front() == '<' || inner.front() == '>')) {
            inner.remove_prefix(1);
        }
        while (!inner.empty() && (inner.back() == '<' || inner.back() == '>')) {
            inner.remove_suffix(1);
        }
        keep(inner);
        pos = close + 1;
    }
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    return targets;
}

MappedSyncResultOf<std::optional<std::filesystem::path>> resolve_obsidian_asset(
    const std::filesystem::path& note_folder, std::string_view target,
    const std::filesystem::path& mapped_root, const std::filesystem::path& attachment_folder) {
    using Result = std::optional<std::filesystem::path>;
    if (target.starts_with('#') || target.find("://") != std::string_view::npos ||
        target.starts_with("data:") || target.find('\0') != std::string_view::npos ||
        target.find('?') != std::string_view::npos || target.starts_with('/')) {
        return Result{};
    }
    std::size_t slash = target.rfind('/');
    std::string_view file_name =
        slash == std::string_view::npos ? target : target.substr(slash + 1);
    auto extension = extension_of(file_name);
    if (!extension || !domain::utf8::is_valid(*extension) ||
        !contains(kAttachmentExtensions, ascii_lower(*extension))) {
        return Result{};
    }
    int error = 0;
    if (auto beside = canonical(note_folder / std::string(target), error)) {
        if (lies_inside(mapped_root, *beside)) {
            return Result{};
        }
        if (lies_inside(attachment_folder, *beside)) {
            return Result(std::filesystem::path(*beside));
        }
    }
    auto in_folder = canonical(attachment_folder / std::string(file_name), error);
    if (!in_folder) {
        if (error == ENOENT) {
            return Result{};
        }
        return io_failure(error);
    }
    if (!lies_inside(attachment_folder, *in_folder)) {
        return std::unexpected(MappedSyncError::UnsafeFile{});
    }
    return Result(std::filesystem::path(*in_folder));
}

std::optional<std::filesystem::path> attachment_folder_of(
    const store::WorkspaceMapping& mapping, const domain::RelativePath& repository_path,
    const FileRecord& record) {
    if (mapping.kind != store::WorkspaceMappingKind::KnowledgeBase ||
        !repository_path.as_str().starts_with(kAttachmentPrefix)) {
        return std::nullopt;
    }
    if (store::same_path(record.path, mapping.local_root / repository_path.str())) {
        return std::nullopt;
    }
    // The attachment's file is <attachment folder>/<path after "assets/">.
    std::filesystem::path below(repository_path.str().substr(kAttachmentPrefix.size()));
    auto tail = detail::components(below);
    auto whole = detail::components(record.path);
    if (tail.empty() || whole.size() <= tail.size() ||
        !std::equal(tail.begin(), tail.end(),
                    whole.end() - static_cast<std::ptrdiff_t>(tail.size()))) {
        return std::nullopt;
    }
    std::filesystem::path folder;
    for (std::size_t i = 0; i + tail.size() < whole.size(); ++i) {
        folder /= whole[i];
    }
    return folder;
}

}  // namespace kestravon::mapped_sync
