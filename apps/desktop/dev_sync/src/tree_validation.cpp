#include "kestravon/dev_sync/tree_validation.h"

#include <charconv>
#include <optional>
#include <vector>

#include "kestravon/dev_sync/worktree_inspection.h"
#include "kestravon/domain/portable.h"
#include "kestravon/domain/utf8.h"

namespace kestravon::dev_sync {
namespace {

using K = DevelopmentSyncErrorKind;

constexpr std::uint64_t tree_entry_limit = 10000;

std::optional<std::uint64_t> parse_u64(std::string_view text, bool allow_plus) {
    if (allow_plus && text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::vector<std::string_view> split_nul(std::string_view bytes) {
    std::vector<std::string_view> records;
    while (!bytes.empty()) {
        auto nul = bytes.find('\0');
        std::string_view record = bytes.substr(0, nul);
        if (!record.empty()) {
            records.push_back(record);
        }
        if (nul == std::string_view::npos) {
            break;
        }
        bytes.remove_prefix(nul + 1);
    }
    return records;
}

bool is_hex(std::string_view text) {
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) {
            return false;
        }
    }
    return true;
}

// One line of a pointer and whether it ended with a line end.
struct Line {
    std::string_view text;
    bool terminated;
};

std::optional<Line> take_line(std::string_view& rest) {
    if (rest.empty()) {
        return std::nullopt;
    }
    auto lf = rest.find('\n');
    if (lf == std::string_view::npos) {
        Line line{rest, false};
        rest = {};
        return line;
    }
    std::string_view text = rest.substr(0, lf);
    if (text.ends_with('\r')) {
        text.remove_suffix(1);
    }
    rest.remove_prefix(lf + 1);
    return Line{text, true};
}

}  // namespace

SyncExpected<domain::RelativePath> validate_git_path(std::string_view path) {
    if (path.empty() || path.size() > longest_relative_path || path.starts_with('/')) {
        return fail(K::PortablePathUnsupported);
    }
    auto parsed = domain::RelativePath::parse(path);
    if (!parsed) {
        return fail(K::PortablePathUnsupported);
    }
    return std::move(*parsed);
}

SyncExpected<void> validate_lfs_pointer(std::string_view content, std::string_view path,
                                        std::string_view lfs_version_line) {
    if (!domain::utf8::is_valid(content)) {
        return fail(K::UnsafeFile);
    }
    std::string_view rest = content;
    auto version = take_line(rest);
    if (!version || !version->terminated || version->text != lfs_version_line) {
        return fail(K::UnsafeFile);
    }
    auto oid = take_line(rest);
    if (!oid || !oid->terminated || oid->text.size() != 75 ||
        !oid->text.starts_with("oid sha256:") || !is_hex(oid->text.substr(11))) {
        return fail(K::UnsafeFile);
    }
    auto size_line = take_line(rest);
    if (!size_line || !size_line->text.starts_with("size ")) {
        return fail(K::UnsafeFile);
    }
    auto size = parse_u64(size_line->text.substr(5), true);
    if (!size) {
        return fail(K::UnsafeFile);
    }
    if (*size > largest_file) {
        return std::unexpected(
            DevelopmentSyncError::file_too_large(OversizedFile{std::string(path), {}, *size}));
    }
    if (!rest.empty()) {
        return fail(K::UnsafeFile);
    }
    return {};
}

SyncExpected<bool> validate_tree(const GitRunner& runner, const std::filesystem::path& worktree,
                                 std::string_view tree_ish, LargeBlobs large,
                                 std::string_view lfs_version_line) {
    auto listing = runner.success(git_args(worktree, {"ls-tree", "-r", "-l", "-z", tree_ish}));
    if (!listing) {
        return std::unexpected(listing.error());
    }
    domain::PortableNamespace names;
    std::uint64_t entries = 0;
    for (std::string_view record : split_nul(listing->stdout_bytes)) {
        auto tab = record.find('\t');
        if (tab == std::string_view::npos) {
            return fail(K::GitInternalFailed);
        }
        std::string_view fields = record.substr(0, tab);
        std::string_view path = record.substr(tab + 1);
        if (!domain::utf8::is_valid(fields) || !domain::utf8::is_valid(path)) {
            return fail(K::UnsafeFile);
        }
        std::vector<std::string_view> parts;
        std::size_t pos = 0;
        while (pos < fields.size()) {
            while (pos < fields.size() && (fields[pos] == ' ' || fields[pos] == '\t')) {
                ++pos;
            }
            std::size_t start = pos;
            while (pos < fields.size() && fields[pos] != ' ' && fields[pos] != '\t') {
                ++pos;
            }
            if (pos > start) {
                parts.push_back(fields.substr(start, pos - start));
            }
        }
        if (parts.size() < 4) {
            return fail(K::GitInternalFailed);
        }
        auto size = parse_u64(parts[3], false);
        if (!size || (parts[0] != "100644" && parts[0] != "100755") || parts[1] != "blob" ||
            !is_object_id(parts[2])) {
            return fail(K::UnsafeFile);
        }
        if (*size > largest_file) {
            return std::unexpected(
                DevelopmentSyncError::file_too_large(OversizedFile{std::string(path), {}, *size}));
        }
        if (large == LargeBlobs::Refused && *size >= lfs_threshold) {
            return fail(K::LfsUnavailable);
        }
        if (path == ".gitattributes") {
            if (*size > attributes_size_limit) {
                return fail(K::UnsafeFile);
            }
        } else {
            auto parsed = validate_git_path(path);
            if (!parsed) {
                return std::unexpected(parsed.error());
            }
            if (!names.insert_file(*parsed)) {
                return fail(K::PortablePathUnsupported);
            }
        }
        if (entries >= tree_entry_limit) {
            return fail(K::UnsafeFile);
        }
        ++entries;
    }

    // A pointer may end its lines with a carriage return; the pointer check accepts that, so
    // the search must find such a pointer too, or it would be checked out as pointer text.
    std::string pattern = "^" + std::string(lfs_version_line) + "\r\\{0,1\\}$";
    auto grep = runner.run_with_input(
        git_args(worktree, {"grep", "-I", "-l", "-z", "-e", pattern, tree_ish, "--"}), std::nullopt,
        git_time_limit);
    if (!grep) {
        return std::unexpected(grep.error());
    }
    if (grep->exited() && grep->exit_code() == 1) {
        return false;
    }
    if (grep->status != 0) {
        return fail(classify_git_failure(grep->stderr_bytes));
    }
    std::string prefix = std::string(tree_ish) + ":";
    for (std::string_view record : split_nul(grep->stdout_bytes)) {
        if (!domain::utf8::is_valid(record)) {
            return fail(K::UnsafeFile);
        }
        if (!record.starts_with(prefix)) {
            return fail(K::GitInternalFailed);
        }
        std::string_view path = record.substr(prefix.size());
        if (auto parsed = validate_git_path(path); !parsed) {
            return std::unexpected(parsed.error());
        }
        auto shown = runner.success(git_args(worktree, {"show", prefix + std::string(path)}));
        if (!shown) {
            return std::unexpected(shown.error());
        }
        if (auto ok = validate_lfs_pointer(shown->stdout_bytes, path, lfs_version_line); !ok) {
            return std::unexpected(ok.error());
        }
    }
    return true;
}

SyncExpected<std::uint64_t> tree_file_count(const GitRunner& runner,
                                            const std::filesystem::path& worktree,
                                            std::string_view tree_ish) {
    auto out = runner.success(git_args(worktree, {"ls-tree", "-r", "--name-only", "-z", tree_ish}));
    if (!out) {
        return std::unexpected(out.error());
    }
    std::uint64_t count = 0;
    for (char c : out->stdout_bytes) {
        count += c == '\0' ? 1 : 0;
    }
    return count;
}

}  // namespace kestravon::dev_sync
