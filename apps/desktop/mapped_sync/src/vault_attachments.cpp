/*
 * Turns the embeds written in a mapping's notes into a map from repository path to attachment
 * file. find_vault_attachments climbs to the vault, reads its attachment folder setting, then
 * reads each ".md" file and passes its text to obsidian_embed_targets. Each target goes through
 * resolve_obsidian_asset, and what that finds is checked and recorded by gather. The containment
 * tests work on paths already resolved by realpath, so a link is judged by where it leads.
 * attachment_folder_of goes the other way and derives the attachment folder from a stored record.
 */
#include "vault_attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "dir_fd.h"
#include "inventory_skip_rules.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/mapped_sync/inventory.h"
#include "kestravon/store/mapping_kind_labels.h"
#include "kestravon/support/files.h"
#include "kestravon/support/json.h"
#include "kestravon/support/try.h"

namespace kestravon::mapped_sync {

namespace fs = std::filesystem;

namespace {

// Kept in lower case, because the extension is lowered before it is looked up: "PNG" matches
// "png".
constexpr std::array<std::string_view, 6> kAttachmentExtensions = {"png", "jpg",  "jpeg",
                                                                   "gif", "webp", "pdf"};

// Resolves links and dot parts, which needs the path to exist: a missing file gives nothing with
// `error` set to ENOENT. Callers tell a missing path from a real failure by that value.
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

}  // namespace

namespace detail {

namespace {

// The nearest vault wins. For root /v/notes/a with /v/.obsidian/app.json, the loop tries
// /v/notes/a, then /v/notes, then returns /v.
MappedSyncResultOf<std::optional<fs::path>> find_vault(const fs::path& root) {
    fs::path candidate = root;
    for (;;) {
        struct stat st {};
        fs::path config = candidate / ".obsidian" / "app.json";
        // lstat does not follow a link, so a link or folder in place of app.json ends the search
        // with an error and the climb does not go on past it.
        if (::lstat(config.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode)) {
                return std::unexpected(MappedSyncError::UnsafeFile{});
            }
            return std::optional<fs::path>(candidate);
        }
        // ENOENT alone means "try the parent". A plain file named ".obsidian" gives ENOTDIR and is
        // reported as a failure.
        if (errno != ENOENT) {
            return io_failure(errno);
        }
        fs::path parent = candidate.parent_path();
        // The parent of "/" is "/" itself and that of a single relative name is empty; without
        // both tests the climb would not end properly.
        if (parent == candidate || parent.empty()) {
            return std::optional<fs::path>{};
        }
        candidate = parent;
    }
}

// Nothing is returned when the settings name no usable folder: no object, no string member, an
// empty value or ".". Text that fails to parse, or a setting that leads out of the vault, is an
// error instead.
MappedSyncResultOf<std::optional<fs::path>> attachment_folder(const fs::path& vault) {
    auto text = support::read_regular_file(vault / ".obsidian" / "app.json",
                                           std::numeric_limits<std::size_t>::max());
    if (!text) {
        if (text.error().kind == support::ReadErrorKind::NotRegularFile) {
            return std::unexpected(MappedSyncError::UnsafeFile{});
        }
        // A read can fail with no system error recorded; EIO then stands in, so that the failure
        // does not carry the value 0.
        return io_failure(text.error().os.errno_value != 0 ? text.error().os.errno_value : EIO);
    }
    // The vault's settings may come from the repository: they are read like any outside text.
    auto parsed = support::json::parse_strict(*text);
    if (!parsed) {
        return std::unexpected(MappedSyncError::UnsafeFile{});
    }
    const support::json::Value& config = *parsed;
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
    for (const auto& part : components(relative)) {
        if (part != "." && !is_plain_name(part)) {
            return std::unexpected(MappedSyncError::UnsafeFile{});
        }
    }
    // Plain names can still be links, so both sides are resolved and compared below. A folder that
    // is set but does not exist yet means no attachments, not a failure.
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

// Checks one resolved attachment and enters it in `vault.found`. `candidate` must lie in
// `vault.folder`, because its repository path is built from the part below that folder.
MappedSyncResultOf<void> gather(const store::WorkspaceMapping& mapping, const fs::path& candidate,
                                VaultAttachments& vault) {
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
        return io_failure(errno);
    }
    // A file with a second hard link is refused along with everything that is not a regular file.
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
        return std::unexpected(MappedSyncError::UnsafeFile{});
    }
    KESTRAVON_TRY(relative, relative_path(vault.folder, candidate));
    auto size = static_cast<std::uint64_t>(st.st_size);
    // A file of exactly kMaxFileSize bytes still passes.
    if (size > kMaxFileSize) {
        return std::unexpected(MappedSyncError::FileTooLarge{
            mapping.id, "引用附件/" + relative->str(), candidate, size,
            store::mapping_kind_label(store::WorkspaceMappingKind::KnowledgeBase,
                                      store::MappingLabelPlace::SizeFailure)});
    }
    auto repository_path =
        domain::RelativePath::parse(std::string(kAttachmentPrefix) + relative->str());
    if (!repository_path) {
        return unportable("引用附件/" + relative->str());
    }
    // Two notes that embed the same file arrive here with the same candidate, and it is kept once.
    // Two different files that claim one repository path are an error, since one would silently
    // replace the other.
    auto [it, inserted] = vault.found.try_emplace(
        *repository_path, VaultAttachment{candidate, size, relative->str()});
    if (!inserted && it->second.candidate != candidate) {
        return std::unexpected(MappedSyncError::UnsafeFile{});
    }
    return {};
}

// The note's text, or nothing when it is not UTF-8.
MappedSyncResultOf<std::optional<std::string>> read_note(int root_fd, const std::string& relative) {
    auto fd = support::open_file_beneath(root_fd, relative);
    if (!fd) {
        return std::unexpected(from_open_errno(fd.error().errno_value));
    }
    auto text = support::read_all(fd->get());
    if (!text) {
        return io_failure(text.error());
    }
    if (!domain::utf8::is_valid(*text)) {
        return std::optional<std::string>{};
    }
    return std::optional<std::string>(std::move(*text));
}

}  // namespace

MappedSyncResultOf<std::optional<VaultAttachments>> find_vault_attachments(
    const store::WorkspaceMapping& mapping, const fs::path& root, int root_fd,
    const std::vector<WalkedFile>& files) {
    using Result = std::optional<VaultAttachments>;
    KESTRAVON_TRY(vault, find_vault(root));
    if (!*vault) {
        return Result{};
    }
    KESTRAVON_TRY(folder, attachment_folder(**vault));
    // No value here means that the vault has no attachment folder in use. A vault whose notes
    // embed nothing gives a value with an empty `found`.
    if (!*folder) {
        return Result{};
    }
    VaultAttachments attachments{**folder, {}};
    int error = 0;
    auto mapped_root = canonical(root, error);
    if (!mapped_root) {
        return io_failure(error);
    }
    for (const WalkedFile& note : files) {
        const std::string file_name = note.full.filename().native();
        auto extension = extension_of(file_name);
        if (!extension || ascii_lower(*extension) != "md") {
            continue;
        }
        // The note is opened beneath `root_fd` and not by its full path, so the read stays tied to
        // the root that was walked.
        KESTRAVON_TRY(text, read_note(root_fd, note.open_relative));
        // A note that is not UTF-8 cannot be read for embeds; it still travels as a file.
        if (!*text) {
            continue;
        }
        for (const std::string& target : obsidian_embed_targets(**text)) {
            KESTRAVON_TRY(candidate, resolve_obsidian_asset(note.full.parent_path(), target,
                                                            *mapped_root, attachments.folder));
            // An embed that leads to no attachment is passed over, so a broken link in a note does
            // not stop the run.
            if (!*candidate) {
                continue;
            }
            KESTRAVON_TRY(gather(mapping, **candidate, attachments));
        }
    }
    return Result(std::move(attachments));
}

}  // namespace detail

// Two passes, one for each embed form. The result is sorted and free of duplicates, so a file
// embedded ten times with the same text is resolved once per note.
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
        // For "![[img/a.png|300]]", `open` is 0 and `close` 16, so `inner` is "img/a.png|300", cut
        // to "img/a.png" at the bar. "![[#part]]" leaves an empty target, which `keep` drops.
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
        // The double bracket form was handled by the first pass; taking it here would pair its
        // opening with an unrelated "](" further on.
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
        // For "![x](<a b.png>)", `middle` is 3 and `close` 14, which gives "<a b.png>" and,
        // without the angle brackets, "a b.png".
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

// Tries the target relative to the note first, then its bare file name in the attachment folder.
// `mapped_root` and `attachment_folder` must be canonical, as they are compared with resolved
// paths.
MappedSyncResultOf<std::optional<std::filesystem::path>> resolve_obsidian_asset(
    const std::filesystem::path& note_folder, std::string_view target,
    const std::filesystem::path& mapped_root, const std::filesystem::path& attachment_folder) {
    using Result = std::optional<std::filesystem::path>;
    // Anchors, URLs, inline data and absolute paths name no attachment. A NUL must be refused
    // because realpath would read the path as ending there.
    if (target.starts_with('#') || target.find("://") != std::string_view::npos ||
        target.starts_with("data:") || target.find('\0') != std::string_view::npos ||
        target.find('?') != std::string_view::npos || target.starts_with('/')) {
        return Result{};
    }
    std::size_t slash = target.rfind('/');
    std::string_view file_name =
        slash == std::string_view::npos ? target : target.substr(slash + 1);
    auto extension = detail::extension_of(file_name);
    if (!extension || !domain::utf8::is_valid(*extension) ||
        std::find(kAttachmentExtensions.begin(), kAttachmentExtensions.end(),
                  detail::ascii_lower(*extension)) == kAttachmentExtensions.end()) {
        return Result{};
    }
    int error = 0;
    if (auto beside = canonical(note_folder / std::string(target), error)) {
        // A file inside the mapped folder is not gathered as an attachment, even if the attachment
        // folder holds it too.
        if (lies_inside(mapped_root, *beside)) {
            return Result{};
        }
        if (lies_inside(attachment_folder, *beside)) {
            return Result(std::filesystem::path(*beside));
        }
    }
    // Reached also when the path beside the note failed to resolve or led to neither folder. The
    // target's folders are dropped: "img/a.png" is looked up as "a.png".
    auto in_folder = canonical(attachment_folder / std::string(file_name), error);
    if (!in_folder) {
        if (error == ENOENT) {
            return Result{};
        }
        return io_failure(error);
    }
    // A link in the attachment folder that leads out of it is an error, not a missing file.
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
    // A record at the file's ordinary place under the mapping's root says nothing about a separate
    // attachment folder.
    if (store::same_path(record.path, mapping.local_root / repository_path.str())) {
        return std::nullopt;
    }
    // The attachment's file is <attachment folder>/<path after "assets/">.
    std::filesystem::path below(repository_path.str().substr(kAttachmentPrefix.size()));
    auto tail = detail::components(below);
    auto whole = detail::components(record.path);
    // The size test comes first because the iterator below would otherwise start before the
    // beginning. For "assets/img/a.png" the record must end in img/a.png, with at least one part
    // before it; those leading parts form the folder.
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
