// The full validation of a tree: every entry listed and held to the rules (plain blobs,
// portable non-colliding paths, bounded sizes and counts), every pointer found by a search and
// read in its exact form, and the root ".gitattributes" asked of Git about the pointers' paths
// and itself.
#include "tree_validation_steps.h"

#include <fcntl.h>

#include <charconv>
#include <system_error>
#include <utility>

#include "kestravon/dev_sync/git_metadata.h"
#include "kestravon/dev_sync/worktree_inspection.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/support/ascii.h"
#include "kestravon/support/files.h"
#include "kestravon/support/owned_folder.h"
#include "kestravon/support/process.h"
#include "kestravon/support/try.h"

namespace kestravon::dev_sync {
namespace detail {

std::optional<std::uint64_t> parse_u64(std::string_view text, LeadingPlus plus) {
    if (plus == LeadingPlus::Allowed && text.starts_with('+')) {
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

// The listings name each folder before what it holds, so a new entry always enters at least its
// last segment, and an insert that enters nothing found the path already there.
bool insert_new_entry(domain::PortableNamespace& names, const domain::RelativePath& path,
                      domain::PortablePathKind kind) {
    const std::size_t before = names.size();
    return names.insert(path.as_str(), kind).has_value() && names.size() > before;
}

// A pointer may end its lines with a carriage return; the pointer check accepts that, so the
// search must find such a pointer too, or it would be checked out as pointer text.
std::string pointer_pattern(std::string_view lfs_version_line) {
    return "^" + std::string(lfs_version_line) + "\r\\{0,1\\}$";
}

}  // namespace detail

namespace {

using K = DevelopmentSyncErrorKind;
using detail::LeadingPlus;
using detail::parse_u64;
using detail::TreeFacts;
using support::process::nul_records;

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
        Line line{.text = rest, .terminated = false};
        rest = {};
        return line;
    }
    std::string_view text = rest.substr(0, lf);
    if (text.ends_with('\r')) {
        text.remove_suffix(1);
    }
    rest.remove_prefix(lf + 1);
    return Line{.text = text, .terminated = true};
}

// The "filter" attribute of each of `paths` under `attributes` as the root ".gitattributes",
// asked of Git itself in an empty repository of its own, so that patterns, macros and the
// order of lines mean exactly what they mean to Git, and nothing of the worktree takes part.
SyncExpected<std::vector<std::string>> filter_attributes(const GitRunner& runner,
                                                         std::string_view attributes,
                                                         const std::vector<std::string>& paths) {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    auto scratch = support::OwnedFolder::create(ec ? std::filesystem::path("/tmp") : base,
                                                "kestravon-attributes-");
    if (!scratch) {
        return fail(K::GitInternalFailed);
    }
    KESTRAVON_TRY(runner.success(git_args(scratch->path(), {"init", "-q", "."})));
    std::filesystem::path file = scratch->path() / ".gitattributes";
    support::UniqueFd fd(
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || !support::write_all(fd.get(), attributes)) {
        return fail(K::GitInternalFailed);
    }
    std::string input;
    for (const auto& path : paths) {
        input += path;
        input.push_back('\0');
    }
    KESTRAVON_TRY(out, runner.run_with_input(
                           git_args(scratch->path(), {"check-attr", "-z", "--stdin", "filter"}),
                           input, git_time_limit));
    if (out->status != 0 || out->truncated) {
        return fail(classify_git_failure(out->stderr_bytes));
    }
    // Triples of path, attribute name and value, in the order asked.
    auto fields = nul_records(out->stdout_bytes);
    if (fields.size() != 3 * paths.size()) {
        return fail(K::GitInternalFailed);
    }
    std::vector<std::string> values;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (fields[3 * i] != paths[i] || fields[3 * i + 1] != "filter") {
            return fail(K::GitInternalFailed);
        }
        values.emplace_back(fields[3 * i + 2]);
    }
    return values;
}

// Content that no commit of the engine could carry is refused before it reaches the worktree:
// a root ".gitattributes" that gives itself the large-file filter (the filter would turn the
// file into a pointer at the next snapshot), and pointers that the attributes do not send
// through the filter (they would stay pointer text in the worktree).
SyncExpected<TreeFacts> with_checked_attributes(const GitRunner& runner,
                                                const std::filesystem::path& worktree,
                                                std::string_view tree_ish, bool has_attributes,
                                                TreeFacts facts) {
    // Attribute files below the root never get here: their paths are refused.
    std::string attributes;
    if (has_attributes) {
        KESTRAVON_TRY(shown, runner.success(git_args(
                                 worktree, {"show", std::string(tree_ish) + ":.gitattributes"})));
        attributes = std::move(shown->stdout_bytes);
    }
    // Only the "lfs" filter has a driver; without that text no path can be sent through it.
    if (attributes.find("filter=lfs") == std::string::npos) {
        if (!facts.pointers.empty()) {
            return fail(K::UnsafeFile);
        }
        return facts;
    }
    std::vector<std::string> paths = {".gitattributes"};
    for (const auto& pointer : facts.pointers) {
        paths.push_back(pointer.path);
    }
    KESTRAVON_TRY(filters, filter_attributes(runner, attributes, paths));
    if ((*filters)[0] == "lfs") {
        return fail(K::UnsafeFile);
    }
    for (std::size_t i = 1; i < filters->size(); ++i) {
        if ((*filters)[i] != "lfs") {
            return fail(K::UnsafeFile);
        }
    }
    return facts;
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

namespace {

SyncExpected<LfsPointer> parse_lfs_pointer(std::string_view content, std::string_view path,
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
        !oid->text.starts_with("oid sha256:") || !support::is_hex_text(oid->text.substr(11))) {
        return fail(K::UnsafeFile);
    }
    auto size_line = take_line(rest);
    if (!size_line || !size_line->text.starts_with("size ")) {
        return fail(K::UnsafeFile);
    }
    auto size = parse_u64(size_line->text.substr(5), LeadingPlus::Allowed);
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
    return LfsPointer{std::string(path), support::ascii_lower(oid->text.substr(11)), *size};
}

}  // namespace

SyncExpected<void> validate_lfs_pointer(std::string_view content, std::string_view path,
                                        std::string_view lfs_version_line) {
    KESTRAVON_TRY(parse_lfs_pointer(content, path, lfs_version_line));
    return {};
}

namespace detail {

SyncExpected<TreeFacts> full_validation(const GitRunner& runner,
                                        const std::filesystem::path& worktree,
                                        std::string_view tree_ish, LargeBlobs large,
                                        std::string_view lfs_version_line) {
    // The folders too ("-t"), so that a folder named twice is found like a file named twice.
    KESTRAVON_TRY(
        listing, runner.success(git_args(worktree, {"ls-tree", "-r", "-t", "-l", "-z", tree_ish})));
    domain::PortableNamespace names;
    std::uint64_t entries = 0;
    std::uint64_t blob_bytes = 0;  // what the search for pointers below reads
    bool has_attributes = false;
    bool no_large_blobs = true;
    for (std::string_view record : nul_records(listing->stdout_bytes)) {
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
        if (parts[0] == "040000" && parts[1] == "tree" && is_object_id(parts[2])) {
            KESTRAVON_TRY(folder, validate_git_path(path));
            if (!insert_new_entry(names, *folder, domain::PortablePathKind::Directory)) {
                return fail(K::PortablePathUnsupported);
            }
            continue;
        }
        auto size = parse_u64(parts[3], LeadingPlus::Refused);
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
        no_large_blobs = no_large_blobs && *size < lfs_threshold;
        blob_bytes += *size;
        if (path == ".gitattributes") {
            if (*size > attributes_size_limit) {
                return fail(K::UnsafeFile);
            }
            if (has_attributes) {
                return fail(K::PortablePathUnsupported);
            }
            has_attributes = true;
        } else {
            KESTRAVON_TRY(parsed, validate_git_path(path));
            if (!insert_new_entry(names, *parsed, domain::PortablePathKind::File)) {
                return fail(K::PortablePathUnsupported);
            }
        }
        if (entries >= tree_entry_limit) {
            return fail(K::UnsafeFile);
        }
        ++entries;
    }

    std::string pattern = pointer_pattern(lfs_version_line);
    KESTRAVON_TRY(grep,
                  runner.run_with_input(
                      git_args(worktree, {"grep", "-I", "-l", "-z", "-e", pattern, tree_ish, "--"}),
                      std::nullopt, local_work_time_limit(runner.limits(), blob_bytes, entries)));
    TreeFacts facts;
    facts.entries = entries;
    facts.no_large_blobs = no_large_blobs;
    if (grep->exited() && grep->exit_code() == 1) {
        return with_checked_attributes(runner, worktree, tree_ish, has_attributes,
                                       std::move(facts));
    }
    if (grep->status != 0) {
        return fail(classify_git_failure(grep->stderr_bytes));
    }
    std::string prefix = std::string(tree_ish) + ":";
    for (std::string_view record : nul_records(grep->stdout_bytes)) {
        if (!domain::utf8::is_valid(record)) {
            return fail(K::UnsafeFile);
        }
        if (!record.starts_with(prefix)) {
            return fail(K::GitInternalFailed);
        }
        std::string_view path = record.substr(prefix.size());
        KESTRAVON_TRY(validate_git_path(path));
        KESTRAVON_TRY(shown,
                      runner.success(git_args(worktree, {"show", prefix + std::string(path)})));
        KESTRAVON_TRY(pointer, parse_lfs_pointer(shown->stdout_bytes, path, lfs_version_line));
        facts.pointers.push_back(std::move(*pointer));
    }
    return with_checked_attributes(runner, worktree, tree_ish, has_attributes, std::move(facts));
}

}  // namespace detail
}  // namespace kestravon::dev_sync
