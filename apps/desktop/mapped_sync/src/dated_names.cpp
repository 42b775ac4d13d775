/*
 * Tells binary documents from text files and builds the repository path that carries a file's
 * modification minute. The cheap test comes first: the extension is looked up in two fixed tables,
 * and the content is probed only when neither settles it. For the path, folder, stem and extension
 * are split apart and BinaryVersionIdentity joins them again with the time.
 */
#include "dated_names.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "inventory_skip_rules.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/mapped_sync/binary_versions.h"
#include "kestravon/support/try.h"

namespace kestravon::mapped_sync::detail {

namespace {

// Entries must be lower case, since only the file's extension is folded before the lookup. A size
// larger than the list would leave empty entries, which match an empty extension.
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

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view word) {
    return std::find(table.begin(), table.end(), word) != table.end();
}

}  // namespace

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
    // Reached without an extension, with one that is not valid UTF-8, or with one in neither
    // table; a failed probe returns its error rather than a guess.
    KESTRAVON_TRY(text, probe_text_at(dir_fd, name.c_str()));
    return !*text;
}

MappedSyncResultOf<domain::RelativePath> dated_name(const domain::RelativePath& relative,
                                                    const struct stat& st) {
    std::string_view text = relative.as_str();
    std::size_t slash = text.rfind('/');
    std::string_view folder =
        slash == std::string_view::npos ? std::string_view{} : text.substr(0, slash);
    std::string_view file = slash == std::string_view::npos ? text : text.substr(slash + 1);
    // Searched in the file name alone, so a folder's dot never counts: "v1.2/plan.final.pdf" gives
    // "v1.2", "plan.final" and "pdf", while "v1.2/README" keeps "README" with an empty extension.
    std::size_t dot = file.rfind('.');
    BinaryVersionIdentity identity{
        std::string(folder),
        std::string(dot == std::string_view::npos ? file : file.substr(0, dot)),
        std::string(dot == std::string_view::npos ? std::string_view{} : file.substr(dot + 1)),
        {}};
    return identity.path_at(LocalMinute::from_unix_seconds(st.st_mtim.tv_sec));
}

}  // namespace kestravon::mapped_sync::detail
