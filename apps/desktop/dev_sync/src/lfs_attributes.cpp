/*
 * Keeps one marked block in the worktree's .gitattributes that routes a given set of paths through
 * Git LFS, leaving the other lines to the user. The current file is checked and read, its text is
 * rebuilt with a new block at the end, and the file is replaced only when the result differs. Each
 * path becomes an anchored, quoted-if-needed pattern. Anything ambiguous, such as broken markers,
 * an odd file type or a path that cannot be written as a pattern, ends the run with an error
 * before any write.
 */
#include "kestravon/dev_sync/lfs_attributes.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "kestravon/dev_sync/text_rules.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/support/files.h"
#include "kestravon/support/try.h"

namespace kestravon::dev_sync {
namespace {

using K = DevelopmentSyncErrorKind;

// Inclusive, and applied twice: to the size from lstat, then again as the cap of the read, since
// the file may grow in between.
constexpr std::size_t attributes_limit = 1024 * 1024;

// Whitespace would end an unquoted pattern, and the other characters are special to Git's
// attribute or glob syntax. The path must already be valid UTF-8, which lfs_pattern checks first.
bool needs_quoting(std::string_view path) {
    bool quote = false;
    domain::utf8::for_each_code_point(path, [&](char32_t c) {
        if (is_unicode_white_space(c) || c == '!' || c == '"' || c == '#' || c == '*' || c == '?' ||
            c == '[' || c == ']') {
            quote = true;
        }
    });
    return quote;
}

}  // namespace

std::optional<std::string> lfs_pattern(std::string_view path) {
    if (!domain::utf8::is_valid(path)) {
        return std::nullopt;
    }
    bool control = false;
    domain::utf8::for_each_code_point(
        path, [&](char32_t c) { control = control || domain::utf8::is_control(c); });
    // A control character such as a line feed could split the pattern over two lines, so the path
    // is refused rather than escaped.
    if (control) {
        return std::nullopt;
    }
    // Anchored at the repository root: a bare name would also select every file of that name
    // in every folder.
    if (!needs_quoting(path)) {
        return "/" + std::string(path);
    }
    std::string out = "\"/";
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        // Two backslashes are written because the line is unescaped twice: the quoted string turns
        // them into one, and that one makes the glob character literal. The path "a b*.bin"
        // becomes "/a b\\*.bin" inside its quotes. A double quote needs only the first level, so
        // it gets one backslash.
        if (c == '*' || c == '?' || c == '[' || c == ']' || (c == '!' && i == 0)) {
            out += "\\\\";
        } else if (c == '"') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

SyncExpected<std::string> lfs_attributes_text(std::string_view existing,
                                              const std::set<std::string>& large) {
    std::vector<std::string_view> lines;
    if (!existing.empty()) {
        std::string_view rest = existing;
        while (true) {
            auto lf = rest.find('\n');
            if (lf == std::string_view::npos) {
                if (!rest.empty()) {
                    lines.push_back(rest);
                }
                break;
            }
            std::string_view line = rest.substr(0, lf);
            // Lines ending in CRLF are compared with the markers, and later written back, without
            // the CR.
            if (line.ends_with('\r')) {
                line.remove_suffix(1);
            }
            lines.push_back(line);
            rest.remove_prefix(lf + 1);
        }
    }
    std::vector<std::string_view> user;
    bool inside = false, seen_begin = false, seen_end = false;
    for (std::string_view line : lines) {
        // Accepts no block or exactly one, begin before end. With stray, nested or repeated
        // markers it would be unclear which lines belong to the user, so nothing is rewritten.
        // Lines inside the block are dropped, as they are generated anew below.
        if (line == lfs_block_end) {
            if (!inside || seen_end) {
                return fail(K::WorkspaceStateUnsafe);
            }
            seen_end = true;
            inside = false;
        } else if (line == lfs_block_begin) {
            if (seen_begin) {
                return fail(K::WorkspaceStateUnsafe);
            }
            seen_begin = true;
            inside = true;
        } else if (!inside) {
            user.push_back(line);
        }
    }
    if (seen_begin != seen_end || inside) {
        return fail(K::WorkspaceStateUnsafe);
    }
    // The blank line before the block is added again below; without this trimming each run would
    // add one more and the text would never compare equal.
    while (!user.empty() && user.back().empty()) {
        user.pop_back();
    }
    std::vector<std::string> patterns;
    for (const auto& path : large) {
        auto pattern = lfs_pattern(path);
        if (!pattern) {
            return fail(K::PortablePathUnsupported);
        }
        patterns.push_back(std::move(*pattern));
    }
    std::string text;
    for (std::string_view line : user) {
        text.append(line);
        text += '\n';
    }
    if (!user.empty()) {
        text += '\n';
    }
    // The block follows the user's lines because in Git's attributes a later matching line
    // overrides an earlier one. The set's sorted order keeps the output the same for the same
    // paths.
    text.append(lfs_block_begin);
    text += "\n# Files at or above 10 MiB are stored with Git LFS.\n";
    for (const auto& pattern : patterns) {
        text += pattern;
        text += " filter=lfs diff=lfs merge=lfs -text\n";
    }
    text.append(lfs_block_end);
    text += '\n';
    return text;
}

SyncExpected<void> ensure_lfs_attributes(const std::filesystem::path& worktree,
                                         const std::set<std::string>& large_files) {
    std::filesystem::path path = worktree / ".gitattributes";
    std::string existing;
    struct stat st {};
    // lstat does not follow a symbolic link, so a linked .gitattributes fails the regular-file
    // test. A missing file counts as empty text.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            return fail(K::WorkspaceStateUnsafe);
        }
    } else {
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1 ||
            static_cast<std::uint64_t>(st.st_size) > attributes_limit) {
            return fail(K::WorkspaceStateUnsafe);
        }
        auto read = support::read_regular_file(path, attributes_limit);
        if (!read || !domain::utf8::is_valid(*read)) {
            return fail(K::WorkspaceStateUnsafe);
        }
        existing = std::move(*read);
    }
    KESTRAVON_TRY(text, lfs_attributes_text(existing, large_files));
    // Unchanged text leaves the file and its timestamps alone.
    if (*text == existing) {
        return {};
    }
    auto dir = support::open_directory(worktree, support::FollowLinks::Yes);
    if (!dir) {
        return fail(K::WorkspaceStateUnsafe);
    }
    support::AtomicWriteOptions options;
    options.temp_name.prefix = ".tmp";
    options.mode = 0600;
    if (auto written = support::write_atomically_at(dir->get(), ".gitattributes", *text, options);
        !written) {
        return fail(own_write_failure(written.error().os.errno_value));
    }
    return {};
}

}  // namespace kestravon::dev_sync
